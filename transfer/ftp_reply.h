// FTP control replies (RFC 959) as ftpget reads them: one byte at a time, so that a reply
// may arrive in any pieces, and each line bounded, so that a server cannot grow it.
#pragma once

#include <cstddef>
#include <cstdint>

// A reply line with its CR LF; a longer one makes the reply malformed.
constexpr size_t FTP_LINE_MAX = 1024;

enum FtpStep {
    FTP_MALFORMED = -1, // not a reply: the connection cannot be trusted any further
    FTP_MORE = 0,       // the byte was taken, the line goes on
    FTP_LINE = 1,       // a line of a multi-line reply ended: it is in line
    FTP_REPLY = 2,      // the reply ended: its code is in code, its last line in line
};

// Starts zeroed (value-initialised); no constructor, so that a global one costs no start-up.
struct FtpReplyParser {
    char line[FTP_LINE_MAX]; // the line last ended, without CR LF, NUL-terminated
    size_t length;           // bytes of the line being read
    int code;                // of the reply being read, or of the last one
    bool open;               // inside a multi-line reply ("123-" ... "123 ")
};

// Takes the next byte of the control connection. A malformed reply leaves the parser
// unusable until it is set up anew.
FtpStep ftp_reply_take(FtpReplyParser &parser, char byte);

// The data port of a 227 reply's text: "(h1,h2,h3,h4,p1,p2)" after the first digit, each
// number 0-255. Returns 0 and the port, or -1.
int ftp_parse_pasv(const char *text, uint16_t *port);
// The size of a 213 reply's text (digits only). Returns 0 and the size, or -1.
int ftp_parse_size(const char *text, uint64_t *size);
// The size a 150 (or 125) reply's text may end with: "... (N bytes)." Returns 0 and the
// size, or -1.
int ftp_parse_opening_size(const char *text, uint64_t *size);
