// The stand-in's message receive: each input is one datagram sent to the entity's own
// socket and taken by hubMsg_receive, which must refuse it or hand over exactly its bytes.
#include "hub/hub.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

HubMsgHandle handle;
int sender = -1;
sockaddr_un address;

void set_up() {
    static char dir[] = "/tmp/fuzz-hub-XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("HUB_DIR", dir, 1);
    hubLog_setLevel(0);
    if (hubMsg_init(HUB_ENTITY_TFTP, &handle) != 0) abort();
    sender = socket(AF_UNIX, SOCK_DGRAM, 0);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/%u", dir, HUB_ENTITY_TFTP);
    // The directory goes with the process; the socket name is removed at exit.
    atexit([] {
        hubMsg_cleanup(&handle);
        rmdir(getenv("HUB_DIR"));
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (sender < 0) set_up();
    if (sendto(sender, data, size, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) !=
        ssize_t(size))
        return 0;
    HubMsgHeader *msg;
    if (hubMsg_receive(handle, &msg) == 0) {
        if (size < HUB_MSG_HEADER_SIZE || msg->dataLength != size - HUB_MSG_HEADER_SIZE) abort();
        if (memcmp(hubMsg_payload(msg), data + HUB_MSG_HEADER_SIZE, msg->dataLength) != 0) abort();
        hubMem_free(msg);
    } else if (msg != nullptr) {
        abort();
    }
    return 0;
}
