/*
 * Answers whether a root domain or an address belongs to the compiled-in Chinese or foreign sets.
 * The domain lists become hash sets and the CIDR text becomes integer ranges, all in one table
 * that the lookups share. Domains are compared as exact text, so the caller must first cut a name
 * down to its root.
 */
#include "routing/builtin_sets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include "routing/ip_network.hpp"

namespace tovan::routing {
namespace {

constexpr std::array<std::string_view, 43> kChineseBlocks = {
    "1.0.0.0/8",   "14.0.0.0/8",  "27.0.0.0/8",  "36.0.0.0/8",  "39.0.0.0/8",  "42.0.0.0/8",
    "49.0.0.0/8",  "58.0.0.0/8",  "59.0.0.0/8",  "60.0.0.0/8",  "61.0.0.0/8",  "101.0.0.0/8",
    "103.0.0.0/8", "106.0.0.0/8", "110.0.0.0/8", "111.0.0.0/8", "112.0.0.0/8", "113.0.0.0/8",
    "114.0.0.0/8", "115.0.0.0/8", "116.0.0.0/8", "117.0.0.0/8", "118.0.0.0/8", "119.0.0.0/8",
    "120.0.0.0/8", "121.0.0.0/8", "122.0.0.0/8", "123.0.0.0/8", "124.0.0.0/8", "125.0.0.0/8",
    "180.0.0.0/8", "182.0.0.0/8", "183.0.0.0/8", "202.0.0.0/8", "203.0.0.0/8", "210.0.0.0/8",
    "211.0.0.0/8", "218.0.0.0/8", "219.0.0.0/8", "220.0.0.0/8", "221.0.0.0/8", "222.0.0.0/8",
    "223.0.0.0/8",
};

// The sets hold views, not copies, so the text behind the domain lists must outlive the table.
struct Tables {
  std::unordered_set<std::string_view> chinese;
  std::unordered_set<std::string_view> foreign;
  // The blocks as sorted, merged [first, last] ranges: one binary search per address.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chineseRanges;
};

Tables buildTables() {
  Tables t;
  auto cn = chineseDomainList();
  auto foreign = foreignDomainList();
  t.chinese.insert(cn.begin(), cn.end());
  t.foreign.insert(foreign.begin(), foreign.end());
  for (auto text : kChineseBlocks) {
    auto network = IPNetwork::parse(text);
    if (!network || !network->isV4()) {  // compiled-in text: only a broken build gets here
      std::fprintf(stderr, "bad built-in block %.*s\n", static_cast<int>(text.size()), text.data());
      std::abort();
    }
    t.chineseRanges.emplace_back(network->firstV4(), network->lastV4());
  }
  // Sorting comes first because the merge compares a range with the last merged one only.
  std::sort(t.chineseRanges.begin(), t.chineseRanges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (auto r : t.chineseRanges) {
    if (!merged.empty() && r.first <= std::uint64_t{merged.back().second} + 1)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  t.chineseRanges = std::move(merged);
  return t;
}

const Tables& tables() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Tables t = buildTables();
  return t;
}

}  // namespace

std::span<const std::string_view> chineseBlockList() { return kChineseBlocks; }

bool isChineseDomain(std::string_view root) { return tables().chinese.contains(root); }
bool isForeignDomain(std::string_view root) { return tables().foreign.contains(root); }

bool isChineseIP(const net::ip::address& address) {
  auto a = unmapped(address);
  if (!a.is_v4()) return false;
  std::uint32_t v = a.to_v4().to_uint();
  const auto& ranges = tables().chineseRanges;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](std::uint32_t x, const auto& r) { return x < r.first; });
  return it != ranges.begin() && v <= std::prev(it)->second;
}

void initBuiltinSets() { (void)tables(); }

}  // namespace tovan::routing
