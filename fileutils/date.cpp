// date: print a time in one of several formats, or set the system clock.
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

enum : uint32_t {
    OPT_RFC822 = 1,
    OPT_SET = 2,
    OPT_UTC = 4,
    OPT_DATE = 8,
    OPT_REFERENCE = 16,
    OPT_ISO = 32,
};

enum IsoPrecision { ISO_NONE, ISO_DATE, ISO_HOURS, ISO_MINUTES, ISO_SECONDS };

// Indexed by precision; the second column is the -u form.
constexpr char ISO_FORMATS[][2][20] = {
    {"", ""},
    {"%Y-%m-%d", "%Y-%m-%d"},
    {"%Y-%m-%dT%H%z", "%Y-%m-%dT%HZ"},
    {"%Y-%m-%dT%H:%M%z", "%Y-%m-%dT%H:%MZ"},
    {"%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%SZ"},
};

bool is_prefix(const char *text, const char *word) {
    return strncmp(text, word, strlen(text)) == 0;
}

// The -I argument names the precision by any prefix of its word: -Ih, -Imin, -Iseconds.
IsoPrecision iso_precision(const char *word) {
    if (!word) return ISO_DATE;
    size_t length = strlen(word);
    if (length < 5 && is_prefix(word, "date")) return ISO_DATE;
    if (length < 6 && is_prefix(word, "hours")) return ISO_HOURS;
    if (length < 8) {
        if (is_prefix(word, "minutes")) return ISO_MINUTES;
        if (is_prefix(word, "seconds")) return ISO_SECONDS;
    }
    qv_show_usage();
}

enum DateField { YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, NUM_FIELDS };

struct DateForm {
    char format[30];
    unsigned char count;
    unsigned char fields[6];
};

// Forms for strings with a colon, tried in order. Fields are read as long long so that a
// number too large for int is caught here the same way on every build, instead of being
// cut to some other value by the conversion.
constexpr DateForm COLON_FORMS[] = {
    {"%lld:%lld:%lld", 3, {HOUR, MINUTE, SECOND}},
    {"%lld:%lld", 2, {HOUR, MINUTE}},
    {"%lld.%lld-%lld:%lld:%lld", 5, {MONTH, DAY, HOUR, MINUTE, SECOND}},
    {"%lld.%lld-%lld:%lld", 4, {MONTH, DAY, HOUR, MINUTE}},
    {"%lld.%lld.%lld-%lld:%lld:%lld", 6, {YEAR, MONTH, DAY, HOUR, MINUTE, SECOND}},
    {"%lld.%lld.%lld-%lld:%lld", 5, {YEAR, MONTH, DAY, HOUR, MINUTE}},
};

// field = value - offset, when that fits in int.
bool store(int &field, long long value, int offset = 0) {
    if (value < INT_MIN + (long long)offset || value > INT_MAX + (long long)offset) return false;
    field = int(value - offset);
    return true;
}

// Fills tm from the date string by the first form that converts; false when none does
// or a field does not fit.
bool parse_date(const char *text, const struct tm &base, struct tm *tm) {
    long long v[NUM_FIELDS];
    auto start = [&] {
        v[YEAR] = base.tm_year + 1900LL;
        v[MONTH] = base.tm_mon + 1LL;
        v[DAY] = base.tm_mday;
        v[HOUR] = v[MINUTE] = v[SECOND] = 0;
    };
    start();
    if (strchr(text, ':')) {
        const DateForm *form = nullptr;
        for (const DateForm &f : COLON_FORMS) {
            long long *p = v;
            const unsigned char *k = f.fields;
            // Unused pointers beyond count are never written by sscanf.
            if (sscanf(text, f.format, p + k[0], p + k[1], p + k[2], p + k[3], p + k[4],
                       p + k[5]) == f.count) {
                form = &f;
                break;
            }
            start();
        }
        if (!form) return false;
    } else {
        int count = sscanf(text, "%2lld%2lld%2lld%2lld%lld", &v[MONTH], &v[DAY], &v[HOUR],
                           &v[MINUTE], &v[YEAR]);
        if (count < 4) return false;
        // A year below 1900 counts from 1900, so a two-digit YY is 19YY.
        if (count == 5 && v[YEAR] < 1900) v[YEAR] += 1900;
        if (const char *dot = strchr(text, '.'))
            if (sscanf(dot + 1, "%2lld", &v[SECOND]) != 1) return false;
    }
    *tm = base;
    return store(tm->tm_year, v[YEAR], 1900) && store(tm->tm_mon, v[MONTH], 1) &&
           store(tm->tm_mday, v[DAY]) && store(tm->tm_hour, v[HOUR]) &&
           store(tm->tm_min, v[MINUTE]) && store(tm->tm_sec, v[SECOND]);
}

// The output buffer is 200 bytes; longer results get a larger one. A marker character
// after the format keeps an empty result apart from one that did not fit.
void print_time(const char *format, const struct tm &tm) {
    size_t length = strlen(format);
    char *marked = static_cast<char *>(xmalloc(length + 2));
    memcpy(marked, format, length);
    marked[length] = '.';
    marked[length + 1] = '\0';
    char local[200];
    char *buffer = local;
    size_t size = sizeof local;
    size_t written;
    while ((written = strftime(buffer, size, marked, &tm)) == 0) {
        if (buffer != local) free(buffer);
        if (size >= (size_t(1) << 20)) qv_error_msg_and_die("formatted date too long");
        size *= 4;
        buffer = static_cast<char *>(xmalloc(size));
    }
    buffer[written - 1] = '\0';
    puts(buffer);
}

} // namespace

int date_main(int argc, char **argv) {
    char *date_string = nullptr;
    char *reference = nullptr;
    char *iso_word = nullptr;
    qv_opt_complementaly = "d~ds:s~ds";
    uint32_t opt = qv_getopt_ulflags(argc, argv, "Rs:ud:r:I::", &date_string, &date_string,
                                     &reference, &iso_word);
    if (opt & QV_OPT_CONFLICT) qv_show_usage();
    if (opt & OPT_UTC) {
        static char utc[] = "TZ=UTC0";
        if (putenv(utc) != 0) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    }
    IsoPrecision precision = (opt & OPT_ISO) ? iso_precision(iso_word) : ISO_NONE;
    bool set_clock = opt & OPT_SET;

    const char *format = nullptr;
    if (qv_optind < argc) {
        if (argv[qv_optind][0] == '+')
            format = argv[qv_optind] + 1;
        else if (!date_string) {
            date_string = argv[qv_optind];
            set_clock = true;
        }
    }

    time_t when;
    if (reference) {
        struct stat st;
        if (stat(reference, &st) != 0) qv_perror_msg_and_die("File '%s' not found.\n", reference);
        when = st.st_mtime;
    } else {
        time(&when);
    }
    struct tm tm;
    if (!localtime_r(&when, &tm)) qv_error_msg_and_die("time out of range");

    if (date_string) {
        struct tm parsed;
        if (!parse_date(date_string, tm, &parsed))
            qv_error_msg_and_die(qv_msg_invalid_date, date_string);
        parsed.tm_isdst = -1;
        when = mktime(&parsed);
        if (when < 0) qv_error_msg_and_die(qv_msg_invalid_date, date_string);
        tm = parsed;
        if (set_clock) {
            // settimeofday rather than clock_settime: one symbol version fewer to check at
            // every start of the executable.
            timeval tv = {when, 0};
            if (settimeofday(&tv, nullptr) != 0) qv_perror_msg("cannot set date");
        }
    }

    if (!format) {
        if (precision != ISO_NONE)
            format = ISO_FORMATS[precision][(opt & OPT_UTC) ? 1 : 0];
        else if (opt & OPT_RFC822)
            format = (opt & OPT_UTC) ? "%a, %d %b %Y %H:%M:%S GMT" : "%a, %d %b %Y %H:%M:%S %z";
        else
            format = "%a %b %e %H:%M:%S %Z %Y";
    }
    if (strncmp(format, "%f", 2) == 0) format = "%Y.%m.%d-%H:%M:%S";
    print_time(format, tm);
    qv_fflush_stdout_and_exit(0);
}
