// Splitting a datagram from the log socket into messages.
#pragma once

using MessageSink = void (*)(int priority, const char *text);

// buffer holds length received bytes followed by a NUL. Each NUL-separated message goes
// to deliver with its priority (13, user.notice, unless a "<N>" gives another below 1024)
// and its text: newlines as blanks, other control characters as caret pairs, at most
// 1024 characters of input per line (the character after a full line is lost).
void parse_datagram(const char *buffer, int length, MessageSink deliver);
