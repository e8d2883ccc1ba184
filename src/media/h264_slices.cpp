#include "media/h264_slices.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace jx {

namespace h264_bits {

constexpr uint32_t kSliceP = 0;
constexpr uint32_t kSliceI = 2;

// Bits of a payload, most significant first. Reading past the end sets `failed` and gives zeros.
class BitReader {
 public:
  explicit BitReader(ByteView bytes, size_t first = 0) : bytes_(bytes), pos_(first) {}

  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    const uint32_t code = ue();
    const auto magnitude = static_cast<int32_t>((code + 1) / 2);
    return (code & 1) ? magnitude : -magnitude;
  }
  size_t position() const { return pos_; }

  bool failed = false;

 private:
  uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      failed = true;
      return 0;
    }
    const uint32_t value = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return value;
  }

  ByteView bytes_;
  size_t pos_;
};

// Profiles whose sequence parameter sets carry chroma format and scaling fields.
bool high_profile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace h264_bits

using h264_bits::BitReader;
using h264_bits::kSliceI;
using h264_bits::kSliceP;

std::vector<NalUnit> split_nal_units(ByteView stream) {
  // Inside a NAL unit the emulation prevention bytes rule out 00 00 01, so every one starts a unit.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<NalUnit> units;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : stream.size();
    while (end > starts[n] && stream[end - 1] == 0) --end;  // zero bytes before the next start code
    if (end <= starts[n]) continue;
    NalUnit unit;
    unit.ref_idc = static_cast<uint8_t>((stream[starts[n]] >> 5) & 3);
    unit.type = static_cast<uint8_t>(stream[starts[n]] & 0x1F);
    int zeros = 0;
    for (size_t i = starts[n] + 1; i < end; ++i) {
      const uint8_t byte = stream[i];
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      unit.payload.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    units.push_back(std::move(unit));
  }
  return units;
}

void append_nal_unit(Bytes& stream, uint8_t ref_idc, uint8_t type, ByteView payload) {
  stream.insert(stream.end(), {0, 0, 0, 1, static_cast<uint8_t>((ref_idc & 3) << 5 | (type & 0x1F))});
  int zeros = 0;
  for (const uint8_t byte : payload) {
    if (zeros >= 2 && byte <= 3) {
      stream.push_back(3);
      zeros = 0;
    }
    stream.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

void BitWriter::bit(bool set) {
  if (used_ == 8) {
    bytes_.push_back(0);
    used_ = 0;
  }
  if (set) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> used_));
  ++used_;
}

void BitWriter::bits(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) bit(((value >> i) & 1) != 0);
}

void BitWriter::ue(uint32_t value) {
  const uint64_t code = uint64_t{value} + 1;
  int length = 0;
  while ((code >> length) > 1) ++length;
  bits(0, length);
  for (int i = length; i >= 0; --i) bit(((code >> i) & 1) != 0);
}

void BitWriter::se(int32_t value) {
  ue(value > 0 ? static_cast<uint32_t>(2 * int64_t{value} - 1) : static_cast<uint32_t>(-2 * int64_t{value}));
}

void BitWriter::copy(ByteView from, size_t first, size_t count) {
  const size_t end = first + count;
  size_t pos = first;
  for (; pos < end && pos % 8 != 0; ++pos) bit(((from[pos / 8] >> (7 - pos % 8)) & 1) != 0);
  // Whole bytes of the source, each split over at most two bytes here.
  for (; pos + 8 <= end; pos += 8) {
    const uint8_t byte = from[pos / 8];
    if (used_ == 8) {
      bytes_.push_back(byte);
    } else {
      bytes_.back() = static_cast<uint8_t>(bytes_.back() | (byte >> used_));
      bytes_.push_back(static_cast<uint8_t>(byte << (8 - used_)));
    }
  }
  for (; pos < end; ++pos) bit(((from[pos / 8] >> (7 - pos % 8)) & 1) != 0);
}

void BitWriter::trailing_bits() {
  bit(true);
  while (used_ != 8) bit(false);
}

std::optional<SequenceParams> parse_sequence_params(ByteView payload) {
  BitReader in(payload);
  const uint32_t profile = in.bits(8);
  in.bits(16);  // constraint flags, level
  SequenceParams sps;
  sps.id = in.ue();
  if (h264_bits::high_profile(profile)) return std::nullopt;
  sps.log2_max_frame_num = in.ue() + 4;
  sps.poc_type = in.ue();
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = in.ue() + 4;
  } else if (sps.poc_type != 2) {
    return std::nullopt;
  }
  in.ue();      // max_num_ref_frames
  in.bits(1);   // gaps_in_frame_num_value_allowed_flag
  sps.mb_width = in.ue() + 1;
  sps.mb_height = in.ue() + 1;
  const bool frame_mbs_only = in.bits(1) != 0;
  if (in.failed || !frame_mbs_only || sps.log2_max_frame_num > 16 || sps.log2_max_poc_lsb > 16) return std::nullopt;
  return sps;
}

std::optional<PictureParams> parse_picture_params(ByteView payload) {
  BitReader in(payload);
  PictureParams pps;
  pps.id = in.ue();
  pps.sps_id = in.ue();
  const bool cabac = in.bits(1) != 0;
  const bool bottom_field_order = in.bits(1) != 0;
  const uint32_t slice_groups = in.ue() + 1;
  in.ue();  // num_ref_idx_l0_default_active_minus1
  in.ue();  // num_ref_idx_l1_default_active_minus1
  const bool weighted = in.bits(1) != 0;
  const uint32_t weighted_bipred = in.bits(2);
  pps.pic_init_qp = 26 + in.se();
  in.se();  // pic_init_qs_minus26
  pps.chroma_qp_offset = in.se();
  pps.deblocking_control = in.bits(1) != 0;
  pps.constrained_intra = in.bits(1) != 0;
  const bool redundant = in.bits(1) != 0;
  if (in.failed || cabac || bottom_field_order || slice_groups != 1 || weighted || weighted_bipred != 0 || redundant) {
    return std::nullopt;
  }
  return pps;
}

// Changes of a reference list: at most one for each of its entries, which are 32 at most.
constexpr int kMaxListChanges = 32;

std::optional<SliceHeader> parse_slice_header(const NalUnit& nal, const SequenceParams& sps,
                                              const PictureParams& pps) {
  BitReader in(nal.payload);
  SliceHeader header;
  header.first_mb = in.ue();
  header.slice_type = in.ue() % 5;
  if (in.ue() != pps.id) return std::nullopt;
  if (header.slice_type != kSliceP && header.slice_type != kSliceI) return std::nullopt;
  header.frame_num = in.bits(static_cast<int>(sps.log2_max_frame_num));
  const bool idr = nal.type == kNalIdr;
  if (idr) in.ue();  // idr_pic_id
  if (sps.poc_type == 0) header.poc_lsb = in.bits(static_cast<int>(sps.log2_max_poc_lsb));
  if (header.slice_type == kSliceP) {
    if (in.bits(1) != 0) in.ue();  // num_ref_idx_active_override
    // The reference list's changes are read past: what follows is all that is taken from here.
    // OpenH264 names its reference this way even where it is the first of the list anyway.
    if (in.bits(1) != 0) {
      for (int entry = 0;; ++entry) {
        const uint32_t change = in.ue();  // modification_of_pic_nums_idc
        if (change == 3) break;
        if (change > 3 || in.failed || entry > kMaxListChanges) return std::nullopt;
        in.ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
      }
    }
  }
  if (nal.ref_idc != 0) {
    if (idr) {
      in.bits(2);
    } else if (in.bits(1) != 0) {
      return std::nullopt;  // explicit reference marking is not followed
    }
  }
  header.qp = pps.pic_init_qp + in.se();
  if (pps.deblocking_control && in.ue() != 1) {
    in.se();
    in.se();
  }
  if (in.failed) return std::nullopt;
  header.data_bit = in.position();
  return header;
}

void write_slice_header(BitWriter& out, const SliceStream& stream, uint32_t first_mb, bool intra, int32_t qp) {
  out.ue(first_mb);
  out.ue(intra ? kSliceI : kSliceP);
  out.ue(stream.pps.id);
  out.bits(stream.frame_num, static_cast<int>(stream.sps.log2_max_frame_num));
  if (stream.sps.poc_type == 0) out.bits(stream.poc_lsb, static_cast<int>(stream.sps.log2_max_poc_lsb));
  if (!intra) {
    out.bits(1, 1);  // num_ref_idx_active_override_flag
    out.ue(0);       // one reference picture
    out.bits(0, 1);  // ref_pic_list_modification_flag_l0
  }
  if (stream.ref_idc != 0) out.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag
  out.se(qp - stream.pps.pic_init_qp);
  if (stream.pps.deblocking_control) {
    out.ue(intra ? 2 : 1);
    if (intra) {
      out.se(0);
      out.se(0);
    }
  }
}

Bytes skipped_slice(const SliceStream& stream, uint32_t first_mb, uint32_t count) {
  BitWriter out;
  write_slice_header(out, stream, first_mb, false, stream.pps.pic_init_qp);
  out.ue(count);  // mb_skip_run to the end of the slice
  out.trailing_bits();
  return out.take();
}

Bytes moved_slice(const SliceStream& stream, uint32_t first_mb, uint32_t columns,
                  std::span<const std::optional<int32_t>> moves) {
  BitWriter out;
  write_slice_header(out, stream, first_mb, false, stream.pps.pic_init_qp);
  // Every vector is vertical, in quarter samples, and refers to the one reference picture; a
  // neighbour outside the picture or before the slice is not available for prediction (the
  // neighbours all come before the block, so their vectors are known).
  std::vector<int32_t> vectors(moves.size(), 0);
  auto neighbour = [&](bool inside, int64_t mb) -> std::optional<int32_t> {
    if (!inside || mb < int64_t{first_mb}) return std::nullopt;
    return vectors[static_cast<size_t>(mb - first_mb)];
  };
  uint32_t skipped = 0;
  for (size_t i = 0; i < moves.size(); ++i) {
    const int64_t mb = int64_t{first_mb} + static_cast<int64_t>(i);
    const uint32_t column = static_cast<uint32_t>(mb % columns);
    const int32_t vector = moves[i] ? *moves[i] * 4 : 0;
    // The 16 x 16 prediction: left (A), above (B), above right (C, else above left).
    const std::optional<int32_t> a = neighbour(column > 0, mb - 1);
    const std::optional<int32_t> b = neighbour(true, mb - columns);
    std::optional<int32_t> c = neighbour(column + 1 < columns, mb - columns + 1);
    if (!c) c = neighbour(column > 0, mb - columns - 1);
    int32_t predicted = 0;
    const int available = (a ? 1 : 0) + (b ? 1 : 0) + (c ? 1 : 0);
    if (available == 1) {
      predicted = a ? *a : b ? *b : *c;
    } else if (available > 1) {
      const int32_t va = a.value_or(0), vb = b.value_or(0), vc = c.value_or(0);
      predicted = std::max(std::min(va, vb), std::min(std::max(va, vb), vc));
    }
    // A skipped macroblock stays in place next to a missing or still left or upper neighbour,
    // and takes the prediction otherwise.
    const int32_t skip_vector = !a || !b || *a == 0 || *b == 0 ? 0 : predicted;
    vectors[i] = vector;
    if (vector == skip_vector) {
      ++skipped;
      continue;
    }
    out.ue(skipped);  // mb_skip_run
    skipped = 0;
    out.ue(0);        // mb_type P_L0_16x16
    out.se(0);        // horizontal vector difference
    out.se(vector - predicted);
    out.ue(0);        // coded_block_pattern 0: no residual
  }
  if (skipped > 0) out.ue(skipped);
  out.trailing_bits();
  return out.take();
}

Bytes moved_intra_slice(const SliceStream& stream, const NalUnit& nal, const SliceHeader& header, uint32_t first_mb) {
  BitWriter out;
  write_slice_header(out, stream, first_mb, true, header.qp);
  // The slice data as it was, up to its stop bit, which is written again after it.
  size_t stop = nal.payload.size() * 8;
  while (stop > header.data_bit && ((nal.payload[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1) == 0) --stop;
  if (stop > header.data_bit) --stop;
  out.copy(nal.payload, header.data_bit, stop - header.data_bit);
  out.trailing_bits();
  return out.take();
}

}  // namespace jx
