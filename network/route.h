// The two route listings, over an open /proc/net/route or /proc/net/ipv6_route.
#pragma once

#include <cstdio>

void show_ipv4_routes(FILE *file, int numeric, bool extended);
void show_ipv6_routes(FILE *file);
