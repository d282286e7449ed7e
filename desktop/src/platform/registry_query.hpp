#pragma once
// The current user's Internet Settings key and the reading of `reg query` output.
#include <optional>
#include <string>
#include <string_view>

namespace tirnel::platform {

// Passed to reg as one argument although it contains a blank.
inline constexpr std::string_view kInternetSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The data of `value_name` in reg query's output: the output decoded as UTF-8 (bad bytes
// replaced), the first line that contains the name (case-sensitive) and has at least three
// blank-separated fields, its fields from the third on joined by single blanks. None when no
// line qualifies (an empty REG_SZ prints only its name and type).
std::optional<std::string> find_reg_value_data(std::string_view output, std::string_view value_name);

// "0x1" with surrounding white space removed: reg's text for a ProxyEnable of 1.
bool is_reg_dword_one(std::string_view data);

}  // namespace tirnel::platform
