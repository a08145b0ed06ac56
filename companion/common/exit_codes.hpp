#pragma once

// The program's exit codes. The application counts anything but 0 as a
// crash and shows the last line of standard error, which says why.

namespace tenvar::companion {

enum ExitCode : int {
  k_exit_clean = 0,  // ended by SIGTERM or SIGINT, or a -zrkapi answer was printed
  k_exit_usage = 2,  // command line not understood
  k_exit_config_unreadable = 3,
  k_exit_config_invalid = 4,
  k_exit_listen_failed = 5,
  k_exit_no_net_admin = 6,          // [vpn] mode = vpn without CAP_NET_ADMIN
  k_exit_subscription_invalid = 7,  // [zrk] sub or -sub gives no usable server
  k_exit_tun_failed = 8,            // the TUN device, its address or its routes could not be set up
  k_exit_vpn_unsupported = 9,       // [vpn] mode = vpn in a build without a TUN driver (Windows)
};

}  // namespace tenvar::companion
