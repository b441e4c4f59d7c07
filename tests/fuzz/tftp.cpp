// tftp in-process: the first byte picks the command (get an image, get a configuration
// file, put the configuration) and the size of the configuration ctld gives, the rest are
// the server's replies (see tests/fuzz/support/udp_seam.h).
#include "core/applets.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "tests/fuzz/support/harness.h"
#include "tests/fuzz/support/udp_seam.h"

extern "C" char glbIfName[128]; // defined by the harness

namespace {
char config_text[1600];

bool set_up() {
    setenv("HUB_IMAGE_FLASH_SIZE", "2048", 1);
    memcpy(config_text, "<?xml?>", 7);
    for (size_t i = 7; i < sizeof config_text; ++i) config_text[i] = char('a' + i % 26);
    seam::config_reply = config_text;
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = set_up();
    (void)ready;
    if (size < 1) return 0;
    static constexpr size_t config_sizes[] = {0, 1, 511, 512, 513, 1024, 1536, 1600};
    seam::config_reply_size = config_sizes[(data[0] >> 2) & 7];
    char name[] = "tftp", get[] = "-g", put[] = "-p", type[] = "-t", image[] = "i", config[] = "c",
         server[] = "127.0.0.1";
    char *argv[6] = {name};
    int argc = 1;
    switch (data[0] & 3) {
    case 0: argv[argc++] = get; break;
    case 1:
        argv[argc++] = get;
        argv[argc++] = type;
        argv[argc++] = config;
        break;
    default: argv[argc++] = put; break;
    }
    (void)image;
    argv[argc++] = server;
    argv[argc] = nullptr;
    qv_optind = 0;
    qv_applet_name = "tftp";
    memset(glbIfName, 0, sizeof glbIfName);
    seam::begin(data + 1, size - 1);
    int result = -1;
    if (setjmp(seam::exit_jump) == 0) result = tftp_main(argc, argv);
    seam::end();
    // Every load that was announced is also announced done; the name is one we gave.
    if (seam::load_starting != seam::load_done) abort();
    if (glbIfName[0] && strcmp(glbIfName, "lo") != 0) abort();
    if (result != 0 && seam::writes) abort(); // only a finished transfer is handed on
    return 0;
}
