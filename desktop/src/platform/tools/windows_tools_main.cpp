// Our stand-ins for the Windows tools the desktop client runs: reg, rundll32.exe,
// powershell.exe and taskkill. One program; the name it was started under picks the tool.
// They answer as the real tools do (texts, streams, exit codes) for the calls the client makes
// and refuse everything else.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/registry_query.hpp"
#include "platform/registry_store.hpp"

namespace {

using tirnel::platform::kInternetSettingsKey;
using tirnel::platform::RegistryStore;
using tirnel::platform::RegistryValue;
using Args = std::vector<std::string>;

// Lines end in CR LF, as on Windows; find_reg_value_data strips the CR again.
constexpr std::string_view kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr std::string_view kDone = "The operation completed successfully.\r\n";
constexpr std::string_view kCancelled = "The operation was cancelled by the user.\r\n";

// The casts matter because tolower is undefined for negative values, which a plain char beyond
// ASCII can have.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Hands the exit code back so that a caller can print and leave in one statement. The flush makes
// a question visible before its answer is awaited.
int say(std::FILE* to, std::string_view text, int code) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
  return code;
}

int invalid_syntax(std::string_view op) {
  return say(stderr, fmt::format("ERROR: Invalid syntax.\r\nType \"REG {} /?\" for usage.\r\n", op), 1);
}

// Only the current user's Internet Settings key exists here, under either spelling of its root.
bool is_internet_settings(std::string key) {
  while (key.size() > 1 && key.back() == '\\') key.pop_back();
  constexpr std::string_view kShortRoot = "HKCU\\";
  constexpr std::string_view kLongRoot = "HKEY_CURRENT_USER\\";
  // The key without its root, so that both root spellings end in the same comparison.
  // `HKCU\Software\...\Internet Settings\` first loses its trailing backslash, then `HKCU\`, and
  // the remainder is compared without regard to case.
  std::string_view rest = kInternetSettingsKey.substr(kLongRoot.size());
  std::string_view k = key;
  if (k.size() >= kShortRoot.size() && iequals(k.substr(0, kShortRoot.size()), kShortRoot))
    k.remove_prefix(kShortRoot.size());
  else if (k.size() >= kLongRoot.size() && iequals(k.substr(0, kLongRoot.size()), kLongRoot))
    k.remove_prefix(kLongRoot.size());
  else
    return false;
  return iequals(k, rest);
}

std::string value_line(const std::string& name, const RegistryValue& v) {
  // The number is printed in hex without padding: 1 becomes `0x1`, the very text is_reg_dword_one
  // looks for, and 3128 becomes `0xc38`.
  if (v.type == RegistryValue::Type::kDword) return fmt::format("    {}    REG_DWORD    0x{:x}\r\n", name, v.number);
  // An empty text leaves only name and type on the line, too few fields for find_reg_value_data,
  // which then reports no value.
  return fmt::format("    {}    REG_SZ    {}\r\n", name, v.text);
}

// Options after the key: /v name, /t type, /d data, /f; anything else or a repeat is bad syntax.
struct Options {
  // Unset means the option was not given, which differs from one given with an empty text.
  std::optional<std::string> name, type, data;
  bool force = false;
};
// Parsing starts at index `from`, past the operation and the key. With allow_type_data off, `/t`
// and `/d` fall through to the refusal at the end, which is how a delete rejects them.
std::optional<Options> parse_options(const Args& args, std::size_t from, bool allow_type_data) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Steps `i` onto the option's value, so the loop does not read that value as an option. It
    // refuses a slot already filled and an option with nothing after it. Whatever follows is taken
    // as it is: `/v /f` names a value `/f` and does not set force.
    auto take = [&](std::optional<std::string>& slot) {
      if (slot || i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    if (iequals(a, "/v")) {
      if (!take(o.name)) return std::nullopt;
    } else if (allow_type_data && iequals(a, "/t")) {
      if (!take(o.type)) return std::nullopt;
    } else if (allow_type_data && iequals(a, "/d")) {
      if (!take(o.data)) return std::nullopt;
    } else if (iequals(a, "/f")) {
      if (o.force) return std::nullopt;
      o.force = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// Without /f the real tool asks first; a "no" or an empty standard input cancels.
bool confirmed(std::string_view question) {
  say(stdout, question, 0);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  // Only the first character counts, so `y`, `Yes` and `yes` all agree.
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

int reg_query(const RegistryStore& store, const Args& args) {
  // The first argument is the operation itself, so two arguments ask for the whole key and four
  // ask for one value by `/v name`.
  if (args.size() != 2 && args.size() != 4) return invalid_syntax("QUERY");
  if (args.size() == 4 && !iequals(args[2], "/v")) return invalid_syntax("QUERY");
  if (!is_internet_settings(args[1])) return say(stderr, kNotFound, 1);
  auto values = store.all();
  if (!values) return say(stderr, fmt::format("ERROR: {}\r\n", values.error().message()), 1);
  std::string body;
  if (args.size() == 4) {
    // This lookup tells a missing value from a failure. It does not return the stored name, so the
    // loop below finds the entry again to print its own spelling: a query for `proxyserver` shows
    // `ProxyServer`.
    auto v = store.get(args[3]);
    if (!v) return say(stderr, fmt::format("ERROR: {}\r\n", v.error().message()), 1);
    if (!*v) return say(stderr, kNotFound, 1);
    for (const auto& [name, value] : *values)
      if (iequals(name, args[3])) body = value_line(name, value);
  } else {
    for (const auto& [name, value] : *values) body += value_line(name, value);
  }
  // The heading is the long form of the key, whichever spelling was asked for.
  return say(stdout, fmt::format("\r\n{}\r\n{}\r\n", kInternetSettingsKey, body), 0);
}

int reg_add(RegistryStore& store, const Args& args) {
  if (args.size() < 2) return invalid_syntax("ADD");
  auto o = parse_options(args, 2, true);
  if (!o || !o->name) return invalid_syntax("ADD");
  // An unknown key is refused here, whereas query and delete report it as not found.
  if (!is_internet_settings(args[1])) return say(stderr, "ERROR: Access is denied.\r\n", 1);
  RegistryValue value;
  // Without `/t` the value is a string, and without `/d` its data is empty.
  std::string type = o->type.value_or("REG_SZ");
  std::string data = o->data.value_or("");
  if (iequals(type, "REG_SZ")) {
    value = RegistryValue::sz(data);
  } else if (iequals(type, "REG_DWORD")) {
    std::uint32_t n = 0;
    std::string_view digits = data;
    int base = 10;
    // from_chars does not accept a hex prefix, so it is cut off here: `0x10` gives 16 and `10`
    // gives ten. A bare `0x` is too short for this branch and is refused below, since decimal
    // parsing stops at the `x`.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
      base = 16;
    }
    // Missing or empty data counts as zero.
    if (digits.empty()) digits = "0";
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // The error code catches signs and numbers above 4294967295; the end check catches trailing
    // characters, as in `12ab`.
    if (ec != std::errc() || end != digits.data() + digits.size())
      return say(stderr, "ERROR: Invalid syntax. Specify valid numeric value.\r\n", 1);
    value = RegistryValue::dword(n);
  } else {
    return say(stderr, "ERROR: Invalid syntax. Only REG_SZ and REG_DWORD are available here.\r\n", 1);
  }
  // The question is asked only when a value would be overwritten; a new one is stored straight
  // away.
  if (!o->force) {
    auto existing = store.get(*o->name);
    if (!existing) return say(stderr, fmt::format("ERROR: {}\r\n", existing.error().message()), 1);
    if (*existing && !confirmed(fmt::format("Value {} exists, overwrite(Yes/No)? ", *o->name)))
      return say(stdout, kCancelled, 1);
  }
  if (auto r = store.set(*o->name, value); !r) return say(stderr, fmt::format("ERROR: {}\r\n", r.error().message()), 1);
  return say(stdout, kDone, 0);
}

int reg_delete(RegistryStore& store, const Args& args) {
  if (args.size() < 2) return invalid_syntax("DELETE");
  auto o = parse_options(args, 2, false);
  if (!o || !o->name) return invalid_syntax("DELETE");
  if (!is_internet_settings(args[1])) return say(stderr, kNotFound, 1);
  // Looked up before the question, so a missing value is reported without asking anything.
  auto existing = store.get(*o->name);
  if (!existing) return say(stderr, fmt::format("ERROR: {}\r\n", existing.error().message()), 1);
  if (!*existing) return say(stderr, kNotFound, 1);
  if (!o->force && !confirmed(fmt::format("Delete the registry value {} (Yes/No)? ", *o->name)))
    return say(stdout, kCancelled, 1);
  auto removed = store.remove(*o->name);
  if (!removed) return say(stderr, fmt::format("ERROR: {}\r\n", removed.error().message()), 1);
  // No lock is held while the user answers, so another process may have removed the value in the
  // meantime.
  if (!*removed) return say(stderr, kNotFound, 1);
  return say(stdout, kDone, 0);
}

int reg(const Args& args) {
  RegistryStore store(RegistryStore::default_path());
  if (args.empty()) return invalid_syntax("");
  if (iequals(args[0], "query")) return reg_query(store, args);
  if (iequals(args[0], "add")) return reg_add(store, args);
  if (iequals(args[0], "delete")) return reg_delete(store, args);
  return say(stderr, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n", 1);
}

// The two WinINet refresh calls; there is no WinINet here to refresh.
int rundll32(const Args& args) {
  // The arguments must match one of the two lists exactly, in number, order and letter case.
  if (args == Args{"wininet.dll,InternetSetOption"} || args == Args{"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"})
    return 0;
  return say(stderr, "rundll32.exe: only the WinINet settings refresh is available here\n", 1);
}

// The pieces join into one text without a line break. It has to equal the caller's argument
// character for character, so a change on either side must be made on both.
constexpr std::string_view kPerUserScript =
    "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}";

// Knows one script, compared whole; nothing given to it is ever evaluated.
int powershell(const Args& args) {
  if (args.size() != 2 || args[0] != "-Command" || args[1] != kPerUserScript)
    return say(stderr, "powershell.exe: only the Internet Settings refresh script is available here; nothing was run\r\n", 1);
  RegistryStore store(RegistryStore::default_path());
  // This goes to the same store that `reg` uses, so a later query of the key shows the value.
  if (auto r = store.set("ProxySettingsPerUser", RegistryValue::dword(1)); !r)
    return say(stderr, fmt::format("Exception calling \"SetValue\": \"{}\"\r\n", r.error().message()), 1);
  return 0;
}

int taskkill(const Args& args) {
  if (args.size() != 3 || !iequals(args[0], "/F") || !iequals(args[1], "/PID"))
    return say(stderr, "ERROR: Invalid syntax. Only \"/F /PID n\" is available here.\r\nType \"TASKKILL /?\" for usage.\r\n", 1);
  const std::string& id = args[2];
  long pid = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
  // from_chars accepts a minus sign for a signed number, so `-5` parses and has to be refused
  // separately.
  if (ec != std::errc() || end != id.data() + id.size() || pid < 0)
    return say(stderr, fmt::format("ERROR: Invalid argument/option - '{}'.\r\nType \"TASKKILL /?\" for usage.\r\n", id), 1);
  if (pid <= 1)
    return say(stderr, fmt::format("ERROR: The process with PID {} could not be terminated.\r\nReason: This is critical system process. Taskkill cannot end this process.\r\n", pid), 1);
  // Through a pidfd, so the signal reaches the process that had this id when we looked it up.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // The exit code 128 sets a process that is not found apart from the other failures, which give
  // 1.
  if (fd < 0) return say(stderr, fmt::format("ERROR: The process \"{}\" not found.\r\n", pid), 128);
  int rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0));
  // Closing the descriptor may change errno, so it is kept for the checks below.
  int err = errno;
  ::close(fd);
  // The process can still end between the opening of the descriptor and the signal, which then
  // counts as not found too.
  if (rc != 0 && err == ESRCH) return say(stderr, fmt::format("ERROR: The process \"{}\" not found.\r\n", pid), 128);
  if (rc != 0)
    return say(stderr, fmt::format("ERROR: The process with PID {} could not be terminated.\r\nReason: Access is denied.\r\n", pid), 1);
  return say(stdout, fmt::format("SUCCESS: The process with PID {} has been terminated.\r\n", pid), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the last path component counts, so `/some/dir/reg` selects `reg`. The comparison below is
  // exact, including letter case and the `.exe` suffix.
  std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  // With no arguments at all, not even a program name, skipping one would start the range past its
  // end.
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (name == "reg") return reg(args);
  if (name == "rundll32.exe") return rundll32(args);
  if (name == "powershell.exe") return powershell(args);
  if (name == "taskkill") return taskkill(args);
  return say(stderr, fmt::format("{}: start this program as reg, rundll32.exe, powershell.exe or taskkill\n", name), 1);
}
