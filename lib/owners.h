// User and group ids to names for display.
#pragma once

#include <sys/types.h>

// size > 0: copies the name (or writes the number and returns null); size 0: returns the
// name or null; size < 0: returns the name or dies with "unknown %cid %ld".
char *my_getug(char *buffer, char *name, long id, int size, char type_letter);
char *my_getpwuid(char *buffer, uid_t uid, int size);
char *my_getgrgid(char *buffer, gid_t gid, int size);
