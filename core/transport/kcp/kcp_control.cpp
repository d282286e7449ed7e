/*
 * Runs both ends of a reliable byte stream over datagrams. Outgoing bytes wait unnumbered in
 * sndQueue_ until flush gives them sequence numbers, moves them to sndBuf_ and sends them; they
 * stay there until the peer's una passes them. Incoming segments go through input to rcvBuf_, and
 * in order from there to rcvQueue_ for receive. Acknowledgements and window notices are only noted
 * by input and receive, and leave with the next flush, so flush has to be called again within the
 * time it returns.
 */
#include "transport/kcp/kcp_control.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

namespace tovan::transport::kcp {
namespace {

constexpr std::uint32_t kRtoNoDelayMin = 30;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kAskSend = 1;  // we must send a window probe
constexpr std::uint32_t kAskTell = 2;  // we must tell our window
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;
constexpr std::uint32_t kThreshMin = 2;

// Sequence numbers and millisecond stamps wrap: compare them as differences.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

// Header fields are little-endian on the wire.
using boost::endian::load_little_u16;
using boost::endian::load_little_u32;
using boost::endian::store_little_u16;
using boost::endian::store_little_u32;

}  // namespace

void encodeSegmentHeader(const SegmentHeader& h, std::uint8_t* out) {
  store_little_u32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  store_little_u16(out + 6, h.wnd);
  store_little_u32(out + 8, h.ts);
  store_little_u32(out + 12, h.sn);
  store_little_u32(out + 16, h.una);
  store_little_u32(out + 20, h.len);
}

std::optional<SegmentHeader> decodeSegmentHeader(std::span<const std::uint8_t> in) {
  if (in.size() < kSegmentHeaderSize) return std::nullopt;
  const auto* p = in.data();
  return SegmentHeader{load_little_u32(p), p[4], p[5], load_little_u16(p + 6), load_little_u32(p + 8), load_little_u32(p + 12), load_little_u32(p + 16), load_little_u32(p + 20)};
}

// mss_ is what remains of a datagram after the reserved front bytes and one segment header, so a
// full segment fits exactly into an empty datagram and flush cannot write past buffer_.
KcpControl::KcpControl(std::uint32_t conv, ArqOptions options, Output output)
    : conv_(conv),
      options_(options),
      output_(std::move(output)),
      mss_(options.mtu - kSegmentHeaderSize - options.reserved),
      rxMinRto_(options.noDelay ? kRtoNoDelayMin : kRtoMin),
      buffer_(options.mtu) {}

// Works as a stream: call boundaries are not kept. With mss_ 1000 and 700 bytes in the last queued
// segment, 1500 new bytes add 300 to it, then make segments of 1000 and 200. Only sndQueue_ is
// topped up, since segments in sndBuf_ may already have been sent.
void KcpControl::send(std::span<const std::uint8_t> data) {
  if (!sndQueue_.empty()) {
    auto& last = sndQueue_.back().data;
    if (last.size() < mss_) {
      std::size_t take = std::min<std::size_t>(mss_ - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
  }
  while (!data.empty()) {
    std::size_t take = std::min<std::size_t>(mss_, data.size());
    Segment seg;
    seg.data.reserve(mss_);
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    sndQueue_.push_back(std::move(seg));
    data = data.subspan(take);
  }
}

bool KcpControl::receive(std::vector<std::uint8_t>& out) {
  if (rcvQueue_.empty()) return false;
  // Measured before the pop: if moveReady fills the freed place again, the window is still closed
  // and no notice is due.
  const bool wasFull = rcvQueue_.size() >= options_.receiveWindow;
  out = std::move(rcvQueue_.front());
  rcvQueue_.pop_front();
  moveReady();
  // The peer saw a closed window: tell it at once that it opened again.
  if (wasFull && rcvQueue_.size() < options_.receiveWindow) probe_ |= kAskTell;
  return true;
}

// rcvNxt_, sent to the peer as una, advances only when a segment enters rcvQueue_. With rcvNxt_ 5
// and segments 5, 6 and 8 buffered, 5 and 6 move, rcvNxt_ becomes 7 and 8 waits.
void KcpControl::moveReady() {
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < options_.receiveWindow) {
    rcvQueue_.push_back(std::move(rcvBuf_.front().data));
    rcvBuf_.pop_front();
    ++rcvNxt_;
  }
}

// Smooths the round trip and its variation into the timeout. With rxSrtt_ 100 and rxRttVar_ 50, a
// sample of 180 gives 110 and 57, so the timeout is 110 + 4 * 57 = 338, if interval is no larger
// than 228. An rxSrtt_ of 0 means no sample yet.
void KcpControl::updateRtt(std::int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttVar_ = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rxSrtt_;
    rxSrtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample below the expected range gets an eighth of the usual weight.
    if (rtt < rxSrtt_ - rxRttVar_)
      rxRttVar_ += (delta - rxRttVar_) >> 5;
    else
      rxRttVar_ += (delta - rxRttVar_) >> 2;
  }
  std::uint32_t rto = static_cast<std::uint32_t>(rxSrtt_) +
                      std::max(options_.interval, static_cast<std::uint32_t>(rxRttVar_) << 2);
  rxRto_ = std::clamp(rto, rxMinRto_, kRtoMax);
}

// Segments marked by parseAck still count here, so sndUna_ advances only as the peer's una removes
// them.
void KcpControl::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void KcpControl::parseAck(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sndBuf_) {
    if (seg.sn == sn) {
      // Marked rather than erased: removing from the middle of a 1024-segment window is costly,
      // and una removes it soon enough.
      seg.acked = true;
      seg.data = {};
      break;
    }
    if (diff(sn, seg.sn) < 0) break;
  }
}

// Counts how often a segment was overtaken: with 5, 6 and 7 in flight, an acknowledgement of 7
// adds one to 5 and 6. The stamp test leaves out segments sent again after the acknowledged one,
// which it cannot have overtaken.
void KcpControl::parseFastAck(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sndBuf_) {
    if (diff(sn, seg.sn) < 0) break;
    if (sn != seg.sn && diff(seg.ts, ts) <= 0) ++seg.fastAck;
  }
}

bool KcpControl::parseUna(std::uint32_t una) {
  bool removed = false;
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) {
    sndBuf_.pop_front();
    removed = true;
  }
  return removed;
}

// Searches from the back, as new segments mostly belong there, and leaves it at the insertion
// point that keeps rcvBuf_ sorted by sn.
void KcpControl::parseData(std::uint32_t sn, std::span<const std::uint8_t> data) {
  if (diff(sn, rcvNxt_ + options_.receiveWindow) >= 0 || diff(sn, rcvNxt_) < 0) return;
  auto it = rcvBuf_.end();
  bool repeat = false;
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) {
    Segment seg;
    seg.sn = sn;
    seg.data.assign(data.begin(), data.end());
    rcvBuf_.insert(it, std::move(seg));
  }
  moveReady();
}

// Returns 0, or -1 for a short datagram or foreign conv, -2 for a truncated segment and -3 for an
// unknown command. Segments before the bad one have already taken effect, but the round-trip
// sample, window growth and flush at the end are skipped.
int KcpControl::input(std::span<const std::uint8_t> data, bool regular, std::uint32_t nowMs) {
  const std::uint32_t prevUna = sndUna_;
  if (data.size() < kSegmentHeaderSize) return -1;
  std::uint32_t latestTs = 0;
  bool gotAck = false;
  bool windowSlides = false;
  while (data.size() >= kSegmentHeaderSize) {
    auto h = *decodeSegmentHeader(data);
    if (h.conv != conv_) return -1;
    data = data.subspan(kSegmentHeaderSize);
    if (data.size() < h.len) return -2;
    if (h.cmd != kCmdPush && h.cmd != kCmdAck && h.cmd != kCmdWindowAsk && h.cmd != kCmdWindowTell) return -3;
    // Rebuilt datagrams may be old: only fresh ones set the peer's window.
    if (regular) rmtWnd_ = h.wnd;
    // Comes before parseAck and parseFastAck, whose range checks need the updated sndUna_.
    if (parseUna(h.una)) windowSlides = true;
    shrinkBuf();
    if (h.cmd == kCmdAck) {
      parseAck(h.sn);
      parseFastAck(h.sn, h.ts);
      gotAck = true;
      latestTs = h.ts;
    } else if (h.cmd == kCmdPush) {
      if (diff(h.sn, rcvNxt_ + options_.receiveWindow) < 0) {
        // Repeats below rcvNxt_ are noted too, since the earlier acknowledgement may have been
        // lost. Segments beyond the window are not, so the peer sends them again.
        ackList_.emplace_back(h.sn, h.ts);
        if (diff(h.sn, rcvNxt_) >= 0) parseData(h.sn, data.first(h.len));
      }
    } else if (h.cmd == kCmdWindowAsk) {
      probe_ |= kAskTell;
    }
    data = data.subspan(h.len);
  }
  if (gotAck && regular && diff(nowMs, latestTs) >= 0) updateRtt(diff(nowMs, latestTs));

  if (options_.congestionControl && diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    const std::uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Past ssthresh_ the window grows by a fraction of a segment: with mss 1000 and incr_ 10000
      // this adds 100 + 62, and cwnd_ stays 10 until incr_ reaches 11000.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  if (windowSlides) flush(nowMs);
  return 0;
}

std::uint16_t KcpControl::unusedWindow() const {
  if (rcvQueue_.size() >= options_.receiveWindow) return 0;
  return static_cast<std::uint16_t>(std::min<std::size_t>(options_.receiveWindow - rcvQueue_.size(), 0xffff));
}

// Returns the milliseconds until the next call is due, at most interval. Acknowledgements, window
// notices and data share datagrams in that order.
std::uint32_t KcpControl::flush(std::uint32_t nowMs) {
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kCmdAck;
  h.wnd = unusedWindow();
  h.una = rcvNxt_;

  std::uint8_t* const base = buffer_.data();
  std::size_t size = options_.reserved;
  auto emit = [&] {
    if (size > options_.reserved) output_(std::span<std::uint8_t>(base, size));
    size = options_.reserved;
  };
  auto makeSpace = [&](std::size_t space) {
    if (size + space > options_.mtu) emit();
  };
  auto putHeader = [&](const SegmentHeader& seg) {
    encodeSegmentHeader(seg, base + size);
    size += kSegmentHeaderSize;
  };

  for (std::size_t i = 0; i < ackList_.size(); ++i) {
    auto [sn, ts] = ackList_[i];
    // Acknowledgements for segments already below una are stale jitter, but the last one is kept
    // so the peer gets a fresh timestamp.
    if (diff(sn, rcvNxt_) >= 0 || i + 1 == ackList_.size()) {
      makeSpace(kSegmentHeaderSize);
      h.sn = sn;
      h.ts = ts;
      putHeader(h);
    }
  }
  ackList_.clear();

  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = nowMs + probeWait_;
    } else if (diff(nowMs, tsProbe_) >= 0) {
      // The wait grows by half each time, 7000, 10500, 15750 and so on up to the limit, until the
      // peer reports an open window.
      probeWait_ = std::min(std::max(probeWait_, kProbeInit) + std::max(probeWait_, kProbeInit) / 2, kProbeLimit);
      tsProbe_ = nowMs + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & kAskSend) {
    h.cmd = kCmdWindowAsk;
    makeSpace(kSegmentHeaderSize);
    putHeader(h);
  }
  if (probe_ & kAskTell) {
    h.cmd = kCmdWindowTell;
    makeSpace(kSegmentHeaderSize);
    putHeader(h);
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(options_.sendWindow, rmtWnd_);
  if (options_.congestionControl) cwnd = std::min(cwnd_, cwnd);
  std::size_t newSegments = 0;
  // Numbers from sndUna_ up to, not including, sndUna_ + cwnd may be in flight. A closed window
  // stops new segments only; those in sndBuf_ are still resent.
  while (!sndQueue_.empty() && diff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment seg = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    seg.sn = sndNxt_++;
    sndBuf_.push_back(std::move(seg));
    ++newSegments;
  }

  const std::uint32_t resent = options_.fastResend > 0 ? options_.fastResend : 0xffffffffu;
  std::int32_t minRto = static_cast<std::int32_t>(options_.interval);
  bool changed = false, lost = false;
  h.cmd = kCmdPush;
  for (auto& seg : sndBuf_) {
    if (seg.acked) continue;
    bool needSend = false;
    if (seg.xmit == 0) {
      needSend = true;
      seg.rto = rxRto_;
      seg.resendTs = nowMs + seg.rto;
    } else if (seg.fastAck >= resent) {
      needSend = true;
      seg.fastAck = 0;
      seg.rto = rxRto_;
      seg.resendTs = nowMs + seg.rto;
      changed = true;
    } else if (seg.fastAck > 0 && newSegments == 0) {
      // Early retransmit: nothing new is going out, so one duplicate acknowledgement is enough.
      needSend = true;
      seg.fastAck = 0;
      seg.rto = rxRto_;
      seg.resendTs = nowMs + seg.rto;
      changed = true;
    } else if (diff(nowMs, seg.resendTs) >= 0) {
      needSend = true;
      // From an rxRto_ of 200 the timeouts run 200, 300, 400 with noDelay and 200, 400, 600
      // without.
      seg.rto += options_.noDelay ? rxRto_ / 2 : rxRto_;
      seg.fastAck = 0;
      seg.resendTs = nowMs + seg.rto;
      lost = true;
      if (++seg.timeouts >= options_.deadLink) dead_ = true;
    }
    if (needSend) {
      ++seg.xmit;
      seg.ts = nowMs;
      SegmentHeader sh = h;
      sh.ts = seg.ts;
      sh.sn = seg.sn;
      sh.len = static_cast<std::uint32_t>(seg.data.size());
      makeSpace(kSegmentHeaderSize + seg.data.size());
      putHeader(sh);
      std::memcpy(base + size, seg.data.data(), seg.data.size());
      size += seg.data.size();
    }
    if (auto rto = diff(seg.resendTs, nowMs); rto > 0 && rto < minRto) minRto = rto;
  }
  emit();

  if (options_.congestionControl) {
    if (changed) {
      ssthresh_ = std::max((sndNxt_ - sndUna_) / 2, kThreshMin);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    // Handled after changed so that a timeout overrides the milder fast-resend result: an
    // effective window of 20 leaves ssthresh_ 10 and cwnd_ 1.
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return static_cast<std::uint32_t>(minRto);
}

}  // namespace tovan::transport::kcp
