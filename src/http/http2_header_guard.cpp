#include "http/http2_header_guard.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "http/http2_frames.h"
#include "http/http2_hpack_wire.h"
#include "http/http_message.h"

namespace http {

namespace {

namespace frames = http2_frames;
namespace hpack = http2_hpack_wire;

// A block spread over more frames than this is left to the session (which
// by default refuses more than 8 CONTINUATION frames anyway).
constexpr std::size_t kMaxHeldFrames = 16;
// The most entries the dynamic table can hold: its bytes, 32 at least each.
constexpr std::size_t kMaxDynamicEntries = hpack::kTableBytes / kHeaderFieldOverhead;

}  // namespace

void Http2HeaderGuard::InflaterDeleter::operator()(nghttp2_hd_inflater* inflater) const {
  nghttp2_hd_inflate_del(inflater);
}

Http2HeaderGuard::Http2HeaderGuard(std::size_t max_frame_size) : max_frame_size_(max_frame_size) {
  nghttp2_hd_inflater* decoder = nullptr;
  // Without memory for a decoder the blocks are passed on unchecked, as
  // for a connection whose blocks could not be decoded.
  if (nghttp2_hd_inflate_new(&decoder) == 0) decoder_.reset(decoder);
}

Http2HeaderGuard::~Http2HeaderGuard() = default;

void Http2HeaderGuard::feed(std::string_view in, std::string& out,
                            std::vector<Decision>& decisions) {
  std::size_t at = 0;
  for (;;) {
    if (state_ != State::kFrameHeader && payload_left_ == 0) {
      // The current frame is complete.
      if (state_ == State::kBlockPayload && block_ends_) finish_block(out, decisions);
      state_ = State::kFrameHeader;
    }
    if (at == in.size()) return;
    const std::size_t available = in.size() - at;
    std::size_t take = 0;
    switch (state_) {
      case State::kFrameHeader:
        take = std::min(frames::kFrameHeaderBytes - header_.size(), available);
        header_.append(in.substr(at, take));
        break;
      case State::kPassPayload:
        take = std::min(payload_left_, available);
        out.append(in.substr(at, take));
        payload_left_ -= take;
        break;
      case State::kBlockPayload:
        take = std::min(payload_left_, available);
        block_.append(in.substr(at, take));
        payload_left_ -= take;
        break;
    }
    at += take;
    // Every byte received earns the connection decoding, up to the
    // allowance; a block's own bytes count before it is checked.
    allowance_ = std::min(kDecodeAllowance, allowance_ + take * kDecodedBytesPerByte);
    if (state_ == State::kFrameHeader && header_.size() == frames::kFrameHeaderBytes) {
      on_frame_header(out);
      header_.clear();
    }
  }
}

void Http2HeaderGuard::on_frame_header(std::string& out) {
  const frames::FrameHeader frame = frames::parse_frame_header(header_);
  payload_left_ = frame.length;
  block_ends_ = (frame.flags & frames::kEndHeaders) != 0;
  const bool fits = frame.length <= max_frame_size_;
  if (!block_.empty()) {
    const bool continues = frame.type == frames::kContinuation && frame.stream == block_stream_;
    if (continues && fits &&
        block_.size() + frames::kFrameHeaderBytes + frame.length <=
            kMaxHeldFrames * (frames::kFrameHeaderBytes + max_frame_size_)) {
      block_ += header_;
      state_ = State::kBlockPayload;
      return;
    }
    give_up_block(out);
  }
  if (frame.type == frames::kHeaders && frame.stream != 0 && fits) {
    block_ = header_;
    block_stream_ = frame.stream;
    state_ = State::kBlockPayload;
    return;
  }
  out += header_;
  state_ = State::kPassPayload;
}

void Http2HeaderGuard::give_up_block(std::string& out) {
  out += block_;
  block_.clear();
}

void Http2HeaderGuard::finish_block(std::string& out, std::vector<Decision>& decisions) {
  frames::HeaderBlock block;
  if (!frames::read_header_block(block_, block)) return give_up_block(out);

  // Over-long strings first: the decoders take the block only without them.
  std::string rewritten;
  bool changed = false;
  std::string_view fields = block.fragments;
  if (hpack::replace_over_long_strings(block.fragments, rewritten, changed) && changed) {
    fields = rewritten;
  }

  std::string kept;
  const Fate fate = decoder_ ? check_fields(fields, kept) : Fate::kUndecodable;
  if (fate == Fate::kUndecodable) decoder_.reset();
  if (fate == Fate::kTooLarge || fate == Fate::kRefused) {
    decisions.push_back(
        {block_stream_, fate == Fate::kRefused ? Verdict::kRefused : Verdict::kTooLarge});
    frames::write_header_block(out, kept, block.priority, block.headers_flags, block_stream_,
                               max_frame_size_);
  } else if (changed) {
    decisions.push_back({block_stream_, Verdict::kTooLarge});
    frames::write_header_block(out, fields, block.priority, block.headers_flags, block_stream_,
                               max_frame_size_);
  } else {
    give_up_block(out);  // as it came
  }
  block_.clear();
}

// Decodes `fields` with the guard's decoder while the head stays within
// the limit and the connection's allowance, then reads only the table
// additions of the rest (see the header). For a block cut short, `kept` is
// what the session gets instead.
auto Http2HeaderGuard::check_fields(std::string_view fields, std::string& kept) -> Fate {
  nghttp2_hd_inflater* decoder = decoder_.get();
  const auto* data = reinterpret_cast<const std::uint8_t*>(fields.data());
  // Table size updates may only open a block; they stay with it whatever
  // is cut.
  std::size_t opening = 0;
  while (opening < fields.size() && hpack::is_size_update(hpack::byte_at(fields, opening))) {
    if (!hpack::skip_representation(fields, opening)) break;
  }

  Fate fate = Fate::kPassed;
  std::size_t at = 0;
  std::size_t decoded = 0;
  std::size_t fields_counted = 0;  // other than pseudo-header fields
  std::size_t keep_end = fields.size();
  // The table additions (where they are in `fields`) of the latest fields,
  // as many as the table could hold and one more, and how many there were
  // in all and before keep_end.
  std::deque<std::pair<std::size_t, std::size_t>> additions;
  std::size_t additions_seen = 0;
  std::size_t additions_kept = 0;
  const auto note_addition = [&](std::size_t begin, std::size_t end) {
    additions.emplace_back(begin, end);
    if (additions.size() > kMaxDynamicEntries + 1) additions.pop_front();
    ++additions_seen;
  };

  while (at < fields.size() && fate == Fate::kPassed) {
    nghttp2_nv field{};
    int flags = 0;
    const ssize_t used =
        nghttp2_hd_inflate_hd2(decoder, &field, &flags, data + at, fields.size() - at, 1);
    if (used < 0) return Fate::kUndecodable;
    const std::size_t begin = std::max(at, opening);
    at += static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0) break;
    if (hpack::is_table_addition(hpack::byte_at(fields, begin))) note_addition(begin, at);
    const std::size_t size = field.namelen + field.valuelen + kHeaderFieldOverhead;
    const bool pseudo = field.namelen > 0 && field.name[0] == ':';
    if (decoded + size > kMaxHeadBytes || (!pseudo && fields_counted == kMaxHeaderFields)) {
      fate = Fate::kTooLarge;
      keep_end = begin;
    } else if (decoded + size > allowance_) {
      fate = Fate::kRefused;
      keep_end = opening;  // the session reads no field of a refused stream
      additions_kept = 0;
    } else {
      decoded += size;
      fields_counted += pseudo ? 0 : 1;
      additions_kept = additions_seen;
    }
  }

  // Past the cut only the table additions matter; the rest is skipped
  // without decoding.
  while (at < fields.size()) {
    const std::size_t begin = at;
    const std::uint8_t first = hpack::byte_at(fields, at);
    if (!hpack::skip_representation(fields, at) || hpack::is_size_update(first)) {
      // Not well formed (a size update after a field, a representation cut
      // short): the session gets the block as it came and fails on it, as
      // the decoder would.
      return Fate::kUndecodable;
    }
    if (!hpack::is_table_addition(first)) continue;
    for (std::size_t next = begin; next < at;) {
      nghttp2_nv field{};
      int flags = 0;
      const ssize_t used =
          nghttp2_hd_inflate_hd2(decoder, &field, &flags, data + next, at - next, 0);
      if (used <= 0) return Fate::kUndecodable;
      next += static_cast<std::size_t>(used);
    }
    note_addition(begin, at);
  }
  nghttp2_hd_inflate_end_headers(decoder);
  // What the guard decoded is charged whatever the session gets: a refused
  // block decoded all that was left, so the connection has to earn its next
  // block's decoding afresh (without this, a block that just misses the
  // allowance would cost a head's decoding every time, for a few bytes).
  allowance_ = fate == Fate::kRefused ? 0 : allowance_ - decoded;
  if (fate == Fate::kPassed) return fate;

  kept.assign(fields.substr(0, keep_end));
  const std::size_t after_cut = additions_seen - additions_kept;
  const std::size_t entries =
      nghttp2_hd_inflate_get_num_table_entries(decoder) - hpack::kStaticEntries;
  if (after_cut <= entries) {
    // Every addition after the cut is still in the table: made again as it
    // came, each finds the table as it did, and leaves it the same.
    for (std::size_t i = additions.size() - after_cut; i < additions.size(); ++i) {
      kept.append(fields.substr(additions[i].first, additions[i].second - additions[i].first));
    }
  } else {
    // Some were pushed out again: the table holds only entries added after
    // the cut. Empty it, then add them again, oldest first.
    hpack::write_table_addition(kept, "x", std::string(hpack::kStandInValueBytes, 'x'));
    for (std::size_t index = hpack::kStaticEntries + entries; index > hpack::kStaticEntries;
         --index) {
      const nghttp2_nv* entry = nghttp2_hd_inflate_get_table_entry(decoder, index);
      if (entry == nullptr) return Fate::kUndecodable;
      hpack::write_table_addition(
          kept, std::string_view(reinterpret_cast<const char*>(entry->name), entry->namelen),
          std::string_view(reinterpret_cast<const char*>(entry->value), entry->valuelen));
    }
  }
  return fate;
}

}  // namespace http
