// tftpd in-process: the first byte picks the access decision, the rest are the datagrams
// that arrive (see tests/fuzz/support/udp_seam.h): the request on descriptor 3, then
// whatever the client sends on the transfer socket.
#include "core/applets.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "tests/fuzz/support/harness.h"
#include "tests/fuzz/support/udp_seam.h"

namespace {
bool set_up() {
    // Small buffers, so that inputs can reach the limits.
    setenv("HUB_IMAGE_FLASH_SIZE", "2048", 1);
    setenv("HUB_CONFIG_FLASH_SIZE", "1024", 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1); // the upload lines
    // Descriptor 3 stays open as the request socket does where the applet is started, so
    // that the transfer socket is another.
    if (null_fd != 3) {
        dup2(null_fd, 3);
        close(null_fd);
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = set_up();
    (void)ready;
    if (size < 1) return 0;
    seam::allowed = data[0] & 1;
    char name[] = "tftpd";
    char *argv[] = {name, nullptr};
    qv_optind = 0;
    qv_applet_name = "tftpd";
    seam::begin(data + 1, size - 1);
    if (setjmp(seam::exit_jump) == 0) tftpd_main(1, argv);
    seam::end();
    // A load that started is announced once and at most once done.
    if (seam::load_starting > 1 || seam::load_done > seam::load_starting || seam::writes > 1)
        abort();
    return 0;
}
