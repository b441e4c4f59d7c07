// ftpget's control reply parser, in-process: the first byte says how many times (1-4) the
// rest is fed as the bytes of the control connection, so that lines can outgrow their
// bound within a short input. A malformed reply starts a fresh parser; every complete
// reply's text also goes through the parsers of the PASV, SIZE and RETR replies.
#include "transfer/ftp_reply.h"

#include <cstdlib>
#include <cstring>

namespace {
bool numbered(const char *line, int code) {
    return line[0] == '0' + code / 100 && line[1] == '0' + code / 10 % 10 &&
           line[2] == '0' + code % 10;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int rounds = (data[0] & 3) + 1;
    FtpReplyParser parser = {};
    for (int round = 0; round < rounds; round++) {
        for (size_t i = 1; i < size; i++) {
            FtpStep step = ftp_reply_take(parser, char(data[i]));
            if (step == FTP_MALFORMED) {
                parser = FtpReplyParser();
                continue;
            }
            if (step == FTP_MORE) continue;
            size_t length = strlen(parser.line);
            if (length > FTP_LINE_MAX - 2 || strpbrk(parser.line, "\r\n")) abort();
            if (step == FTP_LINE) continue;
            // A reply ends on "<code> <text>" with the code of its first line.
            if (parser.code < 100 || parser.code > 599 || length < 4 || parser.line[3] != ' ' ||
                !numbered(parser.line, parser.code) || parser.open)
                abort();
            const char *text = parser.line + 4;
            uint16_t port;
            if (ftp_parse_pasv(text, &port) == 0 && port == 0) abort();
            uint64_t count;
            if (ftp_parse_size(text, &count) == 0 && count >= 1000000000000000000ull) abort();
            if (ftp_parse_opening_size(text, &count) == 0 && count >= 1000000000000000000ull)
                abort();
        }
    }
    return 0;
}
