/* Attaches a file to a free loop device and prints the device's name, or with -d
 * detaches a device: the board has no losetup, and an image needs a block device
 * before it can be mounted. A helper of the board test, built for the board. */
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "-d") == 0) {
        int loop = open(argv[2], O_RDWR);
        if (loop < 0 || ioctl(loop, LOOP_CLR_FD, 0) < 0) {
            perror(argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        fputs("usage: loop_attach FILE | -d DEVICE\n", stderr);
        return 2;
    }
    int control = open("/dev/loop-control", O_RDWR);
    int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
        perror("/dev/loop-control");
        return 1;
    }
    char device[32];
    snprintf(device, sizeof device, "/dev/loop%d", number);
    int file = open(argv[1], O_RDWR);
    int loop = open(device, O_RDWR);
    if (file < 0 || loop < 0 || ioctl(loop, LOOP_SET_FD, file) < 0) {
        perror(device);
        return 1;
    }
    puts(device);
    return 0;
}
