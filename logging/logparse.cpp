/*
 * Cuts a received datagram at its NULs and hands each piece, cleaned of control characters, to a
 * callback. The text sits in a local buffer reused for the next message, so the callback must copy
 * what it keeps.
 */
#include "logging/logparse.h"

namespace {
constexpr int LINE_MAX_CHARS = 1024;
constexpr int DEFAULT_PRIORITY = 13; // user.notice

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

void parse_datagram(const char *buffer, int length, MessageSink deliver) {
    // An escape pair begun at the last free place is written whole.
    char line[LINE_MAX_CHARS + 2];
    int pos = 0;
    while (pos < length) {
        int priority = DEFAULT_PRIORITY;
        bool priority_seen = false;
        int out = 0;
        while (buffer[pos] != '\0' && out < LINE_MAX_CHARS) {
            const unsigned char c = static_cast<unsigned char>(buffer[pos]);
            // Only the first '<' of a message is read as a priority, wherever it stands.
            if (c == '<' && !priority_seen) {
                priority_seen = true;
                int value = 0;
                // Growth stops at 1024 or more, so a long run of digits cannot overflow; "<99999>"
                // ends at 9999 and falls back to 13.
                while (is_digit(buffer[++pos]))
                    if (value < 1024) value = value * 10 + (buffer[pos] - '0');
                priority = value >= 1024 ? DEFAULT_PRIORITY : value;
                if (buffer[pos] != '\0') ++pos; // normally the '>'
                continue;
            }
            if (c == '\n') {
                line[out++] = ' ';
            } else if (c < 0x20) {
                line[out++] = '^';
                // Flipping bit 0x40 gives the letter: a tab, 0x09, becomes "^I".
                line[out++] = char(c ^ 0x40);
            } else {
                line[out++] = char(c);
            }
            ++pos;
        }
        line[out] = '\0';
        deliver(priority, line);
        ++pos; // the NUL, or the character that did not fit
    }
}
