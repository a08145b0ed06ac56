/*
 * Decoders for three command argument records. Each passes the JSON value to read_record with a
 * static table that pairs a member pointer with its JSON key, plus the type's name as text.
 */
#include "commands/argument_records.hpp"

namespace tenvar::decode {

using commands::KxArgs;
using commands::ProxyConfig;
using commands::VpnSettings;

Result<VpnSettings> Decoder<VpnSettings>::read(const json& value) {
  // Static constexpr, so the table is built once rather than on every decode; the order of entries
  // follows the members.
  static constexpr std::array fields{
      field<&VpnSettings::host>("host"),
      field<&VpnSettings::port>("port"),
      field<&VpnSettings::key>("key"),
      field<&VpnSettings::proxy>("proxy"),
      field<&VpnSettings::proxyPort>("proxyPort"),
      field<&VpnSettings::mode>("mode"),
  };
  return read_record(value, "struct VpnSettings", fields);
}

Result<ProxyConfig> Decoder<ProxyConfig>::read(const json& value) {
  // A one-field record: only the settings key is looked up.
  static constexpr std::array fields{field<&ProxyConfig::settings>("settings")};
  return read_record(value, "struct ProxyConfig", fields);
}

Result<KxArgs> Decoder<KxArgs>::read(const json& value) {
  static constexpr std::array fields{
      field<&KxArgs::sub>("sub"),         field<&KxArgs::hwid>("hwid"),
      field<&KxArgs::device>("device"),   field<&KxArgs::server>("server"),
      field<&KxArgs::limitMb>("limitMb"), field<&KxArgs::listen>("listen"),
      field<&KxArgs::port>("port"),
  };
  return read_record(value, "struct KxArgs", fields);
}

}  // namespace tenvar::decode
