// Proves that the guest of the kernel tier can do what every kernel-level test
// needs: create a HID device through /dev/uhid, see the kernel give it a
// /dev/hidrawN node, and read the vendor and product back from that node.
// Uses only the kernel's own interface, so a failure here is the tier's.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/uhid.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint16_t kVendor = 0x3A7C;
constexpr uint16_t kProduct = 0x3208;

// Vendor-defined page, one 64-byte input and one 64-byte output report, no
// report IDs.
constexpr uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

int Fail(const char* what) {
  std::printf("uhid_smoke: FAIL %s (%s)\n", what, std::strerror(errno));
  return 1;
}

// The hidraw node whose device reports our IDs, or "" when there is none yet.
std::string FindHidraw() {
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return "";
  std::string found;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "hidraw", 6) != 0) continue;
    std::string path = std::string("/dev/") + entry->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    hidraw_devinfo info{};
    bool match = ioctl(fd, HIDIOCGRAWINFO, &info) == 0 &&
                 static_cast<uint16_t>(info.vendor) == kVendor &&
                 static_cast<uint16_t>(info.product) == kProduct;
    close(fd);
    if (match) {
      found = path;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

int main() {
  int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (uhid < 0) return Fail("open /dev/uhid");

  uhid_event ev{};
  ev.type = UHID_CREATE2;
  std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name,
                "uhid smoke");
  ev.u.create2.rd_size = sizeof kDescriptor;
  ev.u.create2.bus = 0x03;  // USB
  ev.u.create2.vendor = kVendor;
  ev.u.create2.product = kProduct;
  std::memcpy(ev.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
  if (write(uhid, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return Fail("UHID_CREATE2");

  // The kernel adds the HID device from a work queue: give it time.
  std::string node;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((node = FindHidraw()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (node.empty()) return Fail("no hidraw node for the uhid device");

  int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("open hidraw");
  hidraw_devinfo info{};
  if (ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return Fail("HIDIOCGRAWINFO");
  std::printf("uhid_smoke: %s bus %u vendor %04x product %04x\n", node.c_str(), info.bustype,
              static_cast<uint16_t>(info.vendor), static_cast<uint16_t>(info.product));
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size != static_cast<int>(sizeof kDescriptor)) {
    return Fail("HIDIOCGRDESCSIZE");
  }
  close(fd);

  ev = {};
  ev.type = UHID_DESTROY;
  if (write(uhid, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return Fail("UHID_DESTROY");
  close(uhid);
  std::printf("uhid_smoke: ok\n");
  return 0;
}
