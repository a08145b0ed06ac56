/*
 * Opens a new TUN interface by name, or takes over a descriptor already open on one, checks it,
 * and returns the descriptor with the interface's name and index. Both paths leave the descriptor
 * non-blocking and close-on-exec. The destructor closes the descriptor unless release() handed it
 * away, and a move leaves the source empty. has_net_admin reads the process's effective
 * capabilities.
 */
#include "tun_device.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/os_error.hpp"

namespace tenvar::companion {
namespace {

// Closes the new descriptor before failing, so the non-persistent device created on it goes with
// it.
Result<TunDevice> fail_closing(int fd, const std::string& why) {
  ::close(fd);
  return fail(why);
}

}  // namespace

Result<TunDevice> TunDevice::open(const std::string& name) {
  // ifr_name needs room for a terminating NUL, so at most IFNAMSIZ - 1 characters pass: 15 with
  // the usual 16.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos)
    return fail("[vpn] tun_name \"" + name + "\" is not an interface name");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open /dev/net/tun: " + platform::last_os_error_text());
  ifreq request{};
  // With virtio headers a write may carry many TCP segments as one.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // No NUL is copied; the zeroed request ends the name.
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0)
    return fail_closing(fd,
                        "cannot create TUN device " + name + ": " + platform::last_os_error_text());
  // The kernel may then hand over unfinished checksums and TCP segments
  // larger than the device's MTU, which the stack takes whole.
  if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0)
    return fail_closing(fd,
                        "cannot set the TUN device's offloads: " + platform::last_os_error_text());
  // The name is read back from ifr_name after the ioctl; strnlen stops at IFNAMSIZ when no NUL
  // ends it.
  std::string actual(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(actual.c_str()));
  if (index == 0) return fail_closing(fd, "TUN device " + actual + " has no index");
  return TunDevice(fd, actual, index);
}

Result<TunDevice> TunDevice::adopt(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0)
    return fail("[vpn] tun_fd " + std::to_string(fd) +
                " is not a TUN device: " + platform::last_os_error_text());
  // Packet-information headers would put extra bytes in front of every packet read, so such a
  // descriptor is refused.
  if ((request.ifr_flags & IFF_TUN) == 0 || (request.ifr_flags & IFF_NO_PI) == 0)
    return fail("[vpn] tun_fd " + std::to_string(fd) + " is not a TUN device without headers");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return fail("[vpn] tun_fd " + std::to_string(fd) + ": " + platform::last_os_error_text());
  std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  // Unlike open(), a failure here leaves the descriptor open, still the caller's.
  if (index == 0) return fail("TUN device " + name + " has no index");
  return TunDevice(fd, name, index);
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), index_(other.index_) {
  // Marks the source empty so its destructor does not close the moved descriptor.
  other.fd_ = -1;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

int TunDevice::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool has_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Capability bit N sits in data word N / 32 at bit N % 32; a failing capget counts as no
  // capability.
  return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace tenvar::companion
