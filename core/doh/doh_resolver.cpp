#include "doh/doh_resolver.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.hpp"

namespace tovan::doh {
namespace {

using IPList = std::vector<std::string>;

constexpr const char* kDefaultEndpoint = "https://cloudflare-dns.com/dns-query";
constexpr auto kCacheTTL = 5s;
constexpr long kRequestTimeoutMs = 5000;     // the whole request, answer included
constexpr long kConnectTimeoutMs = 5000;     // TCP and TLS handshake
constexpr long kIdleSeconds = 30;            // an idle connection older than this is not reused
constexpr long kMaxIdleConnections = 10;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;

bool parsesAsIP(std::string_view text) {
  boost::system::error_code ec;
  net::ip::make_address(text, ec);
  return !ec;
}

// The address inside an IP literal, bracketed or not; nullopt for anything else.
std::optional<std::string> ipLiteral(std::string_view text) {
  if (parsesAsIP(text)) return std::string(text);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    auto inner = text.substr(1, text.size() - 2);
    if (parsesAsIP(inner)) return std::string(inner);
  }
  return std::nullopt;
}

struct Split {
  std::string_view host, port;
};

// The usual host:port split: the port follows the last colon, a host holding colons must be
// bracketed, and stray brackets make the text unsplittable.
std::optional<Split> splitHostPort(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  auto colon = s.rfind(':');
  if (colon == npos) return std::nullopt;
  std::size_t openFrom = 0, closeFrom = 0;
  std::string_view host;
  if (s.front() == '[') {
    auto end = s.find(']');
    if (end == npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != npos) return std::nullopt;
  }
  if (s.find('[', openFrom) != npos || s.find(']', closeFrom) != npos) return std::nullopt;
  return Split{host, s.substr(colon + 1)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Texts such as "wss://node:443" reach us from the configuration; they are no DNS name, and
// asking a public service about them would only leak them and cost two timeouts.
bool plausibleHostName(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || std::string_view(":/\\[]@?#%").find(c) != std::string_view::npos)
      return false;
  return true;
}

bool plausiblePort(std::string_view port) {
  for (unsigned char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// IPv4 (IPv4-mapped IPv6 included) before other addresses; texts that are no address go.
IPList sortIPs(IPList ips) {
  if (ips.size() < 2) return ips;
  IPList v4, v6;
  for (auto& ip : ips) {
    boost::system::error_code ec;
    auto addr = net::ip::make_address(ip, ec);
    if (ec) continue;
    bool isV4 = addr.is_v4() || addr.to_v6().is_v4_mapped();
    (isV4 ? v4 : v6).push_back(std::move(ip));
  }
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

struct DNSAnswer {
  std::string name;
  int type = 0;
  std::int64_t TTL = 0;
  std::string data;
};

struct DNSResponse {
  int Status = 0;
  bool TC = false, RD = false, RA = false, AD = false, CD = false;
  std::vector<DNSAnswer> Answer;
};

// Absent and null keys keep their zero value; a value of the wrong type is a decoding failure.
template <class T>
void readField(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null()) it->get_to(out);
}

Result<DNSResponse> decodeResponse(const std::string& body) {
  DNSResponse r;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Error("DoH answer is not a JSON object");
    readField(j, "Status", r.Status);
    readField(j, "TC", r.TC);
    readField(j, "RD", r.RD);
    readField(j, "RA", r.RA);
    readField(j, "AD", r.AD);
    readField(j, "CD", r.CD);
    auto answers = j.find("Answer");
    if (answers != j.end() && !answers->is_null()) {
      if (!answers->is_array()) return Error("DoH answer: Answer is not a list");
      for (const auto& record : *answers) {
        if (!record.is_object()) return Error("DoH answer: a record is not an object");
        DNSAnswer a;
        readField(record, "name", a.name);
        readField(record, "type", a.type);
        readField(record, "TTL", a.TTL);
        readField(record, "data", a.data);
        r.Answer.push_back(std::move(a));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  return r;
}

struct Body {
  std::string data;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->data.size() + n > kMaxBodyBytes) {
    body->tooLarge = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  body->data.append(data, n);
  return n;
}

Error curlError(CURLcode rc) { return Error(curl_easy_strerror(rc)); }

struct CacheEntry {
  IPList ips;
  Clock::time_point timestamp;
};

// What one transfer left behind.
struct Transfer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  Body body;
};

// Every query of the resolver runs as a transfer of one libcurl multi handle, driven by one
// thread of its own: any number of queries go at once, each bounded by its own 5 s, and they
// share the multi handle's cache of idle connections. The loop owns the multi handle and every
// easy handle added to it; other threads only queue work and wake it.
class QueryLoop {
 public:
  using Done = std::function<void(Transfer)>;

  QueryLoop() : multi_(curl_multi_init()) {
    if (multi_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    thread_ = std::thread([this] { run(); });
  }

  // Transfers still under way end with CURLE_ABORTED_BY_CALLBACK.
  ~QueryLoop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    thread_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // easy is configured but for its body, which the loop points at the transfer's own.
  void start(CURL* easy, Done done) {
    auto query = std::make_unique<Query>(Query{easy, std::move(done), {}});
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && multi_) {
        queued_.push_back(std::move(query));
        query = nullptr;
      }
    }
    if (query) return finish(std::move(query), CURLE_ABORTED_BY_CALLBACK);
    curl_multi_wakeup(multi_);
  }

 private:
  struct Query {
    CURL* easy;
    Done done;
    Transfer transfer;
  };

  void run() {
    if (!multi_) return;
    for (;;) {
      std::vector<std::unique_ptr<Query>> added;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        added.swap(queued_);
      }
      for (auto& q : added) {
        curl_easy_setopt(q->easy, CURLOPT_WRITEDATA, &q->transfer.body);
        if (CURLMcode mc = curl_multi_add_handle(multi_, q->easy); mc != CURLM_OK) {
          finish(std::move(q), CURLE_FAILED_INIT);
          continue;
        }
        active_.push_back(std::move(q));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* easy = m->easy_handle;
        CURLcode rc = m->data.result;
        curl_multi_remove_handle(multi_, easy);
        finish(take(easy), rc);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);  // curl_multi_wakeup cuts it short
    }
    for (auto& q : active_) curl_multi_remove_handle(multi_, q->easy);
    auto active = std::move(active_);
    for (auto& q : active) finish(std::move(q), CURLE_ABORTED_BY_CALLBACK);
    std::vector<std::unique_ptr<Query>> queued;
    {
      std::lock_guard lock(mu_);
      queued.swap(queued_);
    }
    for (auto& q : queued) finish(std::move(q), CURLE_ABORTED_BY_CALLBACK);
  }

  std::unique_ptr<Query> take(CURL* easy) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if ((*it)->easy != easy) continue;
      auto q = std::move(*it);
      active_.erase(it);
      return q;
    }
    return nullptr;
  }

  static void finish(std::unique_ptr<Query> q, CURLcode rc) {
    if (!q) return;
    q->transfer.rc = rc;
    curl_easy_getinfo(q->easy, CURLINFO_RESPONSE_CODE, &q->transfer.status);
    curl_easy_cleanup(q->easy);  // its connection stays in the multi handle's cache
    q->done(std::move(q->transfer));
  }

  CURLM* multi_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Query>> queued_;  // under mu_
  std::vector<std::unique_ptr<Query>> active_;  // the loop thread's own
  std::thread thread_;
};

}  // namespace

struct Resolver::Impl {
  explicit Impl(ResolverOptions options)
      : endpoint_(options.endpoint.empty() ? kDefaultEndpoint : std::move(options.endpoint)),
        caFile_(std::move(options.caFile)),
        now_(options.now ? std::move(options.now) : [] { return Clock::now(); }) {}

  ~Impl() {
    loop_.reset();  // ends the transfers under way; their callers are gone by now
    curl_slist_free_all(headers_);
  }

  // libcurl, its TLS library and the loop's thread come in with the first query: a core whose
  // node is an IP address never needs them, and OpenSSL's set-up alone is megabytes of pages.
  QueryLoop& loop() {
    std::call_once(loopOnce_, [this] {
      static std::once_flag curlInit;
      std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
      headers_ = curl_slist_append(nullptr, "Accept: application/dns-json");
      loop_.emplace();
    });
    return *loop_;
  }

  // One query, as a transfer of the query loop; the caller resumes on its own executor.
  net::awaitable<Result<IPList>> resolve(std::string name, std::string type) {
    QueryLoop& queries = loop();
    CURL* h = newHandle();
    if (!h) co_return Error("curl_easy_init failed");
    char* escaped = curl_easy_escape(h, name.data(), static_cast<int>(name.size()));
    if (!escaped) {
      curl_easy_cleanup(h);
      co_return Error("curl_easy_escape failed");
    }
    std::string url = fmt::format("{}?name={}&type={}", endpoint_, escaped, type);
    curl_free(escaped);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());  // libcurl keeps its own copy

    // Named first: g++ 12 mishandles this temporary inside a co_await expression.
    std::function<void(std::function<void(Result<Transfer>)>)> start = [&queries, h](auto done) {
      queries.start(h, [done = std::move(done)](Transfer t) { done(std::move(t)); });
    };
    auto transfer = co_await AwaitFromThread<Transfer>(std::move(start));
    if (!transfer) co_return transfer.error();
    co_return answer(*transfer, name, type);
  }

  static Result<IPList> answer(const Transfer& t, const std::string& name, std::string_view type) {
    // A refusal may come with a long error page: its status says more than its size.
    if (t.body.tooLarge && t.status == 200)
      return Error(fmt::format("DoH answer larger than {} bytes", kMaxBodyBytes));
    if (t.rc != CURLE_OK && !t.body.tooLarge) return curlError(t.rc);
    if (t.status != 200) return Error(fmt::format("DoH query failed with status: {}", t.status));

    auto response = decodeResponse(t.body.data);
    if (!response) return response.error();
    if (response->Status != 0)
      return Error(fmt::format("DNS query failed with status: {}", response->Status));
    int wanted = type == "A" ? kTypeA : kTypeAAAA;
    IPList ips;
    for (const auto& a : response->Answer)
      if (a.type == wanted) ips.push_back(a.data);
    if (ips.empty()) return Error(fmt::format("no {} records found for {}", type, name));
    return ips;
  }

  CURL* newHandle() {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" overrides the proxy environment variables
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    return h;
  }

  std::optional<IPList> getFromCache(const std::string& host) const {
    auto now = now_();
    std::shared_lock lock(cacheMu_);
    auto it = cache_.find(host);
    if (it == cache_.end() || now - it->second.timestamp > kCacheTTL) return std::nullopt;
    return it->second.ips;
  }

  void putToCache(const std::string& host, IPList ips) {
    auto now = now_();
    std::unique_lock lock(cacheMu_);
    cache_[host] = CacheEntry{std::move(ips), now};
  }

  const std::string endpoint_;
  const std::string caFile_;
  const std::function<Clock::time_point()> now_;
  curl_slist* headers_ = nullptr;

  mutable std::shared_mutex cacheMu_;
  std::unordered_map<std::string, CacheEntry> cache_;

  std::once_flag loopOnce_;
  std::optional<QueryLoop> loop_;
};

Result<HostPort> ParseHostPort(std::string_view address) {
  HostPort hp;
  if (auto split = splitHostPort(address)) {
    hp.host = split->host;
    hp.port = split->port;
  } else {
    hp.host = address;
  }
  if (hp.host.empty()) return Error(fmt::format("missing host in address: {}", address));
  if (auto ip = ipLiteral(hp.host)) {
    hp.host = std::move(*ip);
    hp.isIP = true;
  }
  return hp;
}

Resolver::Resolver(ResolverOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Resolver::~Resolver() = default;

net::awaitable<Result<IPList>> Resolver::ResolveHost(std::string host) {
  if (auto ip = ipLiteral(host)) co_return IPList{std::move(*ip)};
  if (!plausibleHostName(host)) co_return Error(fmt::format("invalid host name: {}", host));
  if (auto cached = impl_->getFromCache(host)) co_return std::move(*cached);

  auto query = [this, &host](std::string type) { return impl_->resolve(host, std::move(type)); };
  auto v4 = co_await query("A");
  if (!v4) {
    auto v6 = co_await query("AAAA");
    if (!v6)
      co_return Error(fmt::format("failed to resolve {}: IPv4 error: {}, IPv6 error: {}", host,
                                  v4.error(), v6.error()));
    impl_->putToCache(host, *v6);
    co_return std::move(*v6);
  }
  IPList ips = std::move(*v4);
  if (auto v6 = co_await query("AAAA")) ips.insert(ips.end(), v6->begin(), v6->end());
  impl_->putToCache(host, ips);
  co_return ips;
}

net::awaitable<Result<IPList>> Resolver::ResolveAddrAll(std::string address) {
  auto hp = ParseHostPort(address);
  if (!hp) co_return hp.error();
  auto withPort = [&port = hp->port](std::string ip) {
    return port.empty() ? ip : joinHostPort(ip, port);
  };
  if (hp->isIP) co_return IPList{withPort(hp->host)};
  if (!plausiblePort(hp->port))
    co_return Error(fmt::format("invalid port in address: {}", address));

  auto ips = co_await ResolveHost(hp->host);
  if (!ips) co_return ips.error();
  IPList out;
  for (auto& ip : sortIPs(std::move(*ips))) out.push_back(withPort(std::move(ip)));
  co_return out;
}

std::unique_ptr<Resolver> NewResolver(ResolverOptions options) {
  return std::make_unique<Resolver>(std::move(options));
}

}  // namespace tovan::doh
