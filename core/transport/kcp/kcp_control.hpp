#pragma once
// Our KCP: the published segment format and its selective-repeat ARQ, in stream mode. A plain
// state machine: the caller feeds datagrams and the clock in and gets datagrams out through the
// output callback; it does no I/O and takes no lock, so one driver must own it.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tovan::transport::kcp {

inline constexpr std::size_t kSegmentHeaderSize = 24;

enum Command : std::uint8_t { kCmdPush = 81, kCmdAck = 82, kCmdWindowAsk = 83, kCmdWindowTell = 84 };

// conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32, una u32, len u32; all little-endian.
struct SegmentHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
  bool operator==(const SegmentHeader&) const = default;
};

void encodeSegmentHeader(const SegmentHeader& h, std::uint8_t* out);  // writes 24 bytes
// nullopt below 24 bytes.
std::optional<SegmentHeader> decodeSegmentHeader(std::span<const std::uint8_t> in);

struct ArqOptions {
  std::uint32_t sendWindow = 1024;   // segments
  std::uint32_t receiveWindow = 1024;
  bool noDelay = true;               // minimum RTO 30 ms, and RTO grows by half, not doubling
  std::uint32_t interval = 10;       // ms between flushes
  std::uint32_t fastResend = 2;      // duplicate acknowledgements before a fast retransmit; 0 off
  bool congestionControl = false;
  std::uint32_t mtu = 1350;          // whole datagram, reserved header included
  std::uint32_t reserved = 0;        // bytes in front of the segments, left to the caller's framing
  // Resends of one segment on timeout before the link counts as dead. Fast and early resends do
  // not count: under loss they come every flush while the repair is on its way.
  std::uint32_t deadLink = 20;
};

class KcpControl {
 public:
  // Called with a whole datagram: `reserved` bytes for the caller, then one or more segments.
  // The bytes are valid only during the call.
  using Output = std::function<void(std::span<std::uint8_t>)>;

  KcpControl(std::uint32_t conv, ArqOptions options, Output output);

  // Queues bytes for sending, cut into segments of at most mss() bytes (stream mode: appended to a
  // partly filled last segment).
  void send(std::span<const std::uint8_t> data);
  // Takes the next in-order segment's data; false when none is ready.
  bool receive(std::vector<std::uint8_t>& out);
  std::size_t readySegments() const { return rcvQueue_.size(); }

  // One datagram's KCP bytes. regular: it came off the wire, rather than being rebuilt from parity,
  // so its window and timing can be trusted. Negative on a malformed or foreign datagram.
  int input(std::span<const std::uint8_t> data, bool regular, std::uint32_t nowMs);

  // Sends acknowledgements, window probes, new and due segments. The ms until the next flush.
  std::uint32_t flush(std::uint32_t nowMs);

  std::uint32_t conv() const { return conv_; }
  std::uint32_t mss() const { return mss_; }
  std::size_t waitingToSend() const { return sndBuf_.size() + sndQueue_.size(); }
  // Whether the sender should hold back new data: both windows are full.
  bool sendWindowFull() const { return waitingToSend() >= std::min(options_.sendWindow, rmtWnd_); }
  std::uint32_t remoteWindow() const { return rmtWnd_; }
  bool deadLink() const { return dead_; }
  std::uint32_t rto() const { return rxRto_; }

 private:
  struct Segment {
    std::uint32_t sn = 0;
    std::uint32_t ts = 0;
    std::uint32_t rto = 0;
    std::uint32_t xmit = 0;
    std::uint32_t resendTs = 0;
    std::uint32_t fastAck = 0;
    std::uint32_t timeouts = 0;
    bool acked = false;
    std::vector<std::uint8_t> data;
  };

  void updateRtt(std::int32_t rtt);
  void shrinkBuf();
  void parseAck(std::uint32_t sn);
  void parseFastAck(std::uint32_t sn, std::uint32_t ts);
  bool parseUna(std::uint32_t una);
  void parseData(std::uint32_t sn, std::span<const std::uint8_t> data);
  void moveReady();
  std::uint16_t unusedWindow() const;

  std::uint32_t conv_;
  ArqOptions options_;
  Output output_;
  std::uint32_t mss_;
  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::int32_t rxSrtt_ = 0, rxRttVar_ = 0;
  std::uint32_t rxRto_ = 200, rxMinRto_;
  std::uint32_t rmtWnd_ = 32;  // the library default until the peer's first segment says otherwise
  std::uint32_t cwnd_ = 1, ssthresh_ = 2, incr_ = 0;
  std::uint32_t probe_ = 0, probeWait_ = 0, tsProbe_ = 0;
  bool dead_ = false;

  std::deque<Segment> sndQueue_, sndBuf_, rcvBuf_;
  std::deque<std::vector<std::uint8_t>> rcvQueue_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ackList_;  // (sn, ts)
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tovan::transport::kcp
