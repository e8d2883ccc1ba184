#pragma once
// Reading and writing the parts of an H.264 byte stream the host needs to put a picture together
// from slices of its own: Annex B NAL units and their payloads, the few sequence and picture
// parameters slice headers depend on, slice headers, and slices whose macroblocks repeat the
// reference picture, in place or moved up or down. Baseline streams without field coding only. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace jx {

inline constexpr uint8_t kNalSlice = 1;
inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;

// One NAL unit: its header fields and its payload with the emulation prevention bytes removed.
struct NalUnit {
  uint8_t ref_idc = 0;
  uint8_t type = 0;
  Bytes payload;
};

// The NAL units of an Annex B stream (three- or four-byte start codes).
std::vector<NalUnit> split_nal_units(ByteView stream);
// Appends one NAL unit with a four-byte start code, emulation prevention bytes put back.
void append_nal_unit(Bytes& stream, uint8_t ref_idc, uint8_t type, ByteView payload);

class BitWriter {
 public:
  void bits(uint32_t value, int count);
  void ue(uint32_t value);
  void se(int32_t value);
  // `count` bits of `from` starting at bit `first` (most significant bit first).
  void copy(ByteView from, size_t first, size_t count);
  // The stop bit and the zero bits up to the next byte.
  void trailing_bits();
  Bytes take() { return std::move(bytes_); }

 private:
  void bit(bool set);
  Bytes bytes_;
  int used_ = 8;  // bits used of the last byte
};

// What slice headers depend on in a sequence parameter set.
struct SequenceParams {
  uint32_t id = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;  // 0 or 2; others are refused
  uint32_t log2_max_poc_lsb = 4;
  uint32_t mb_width = 0;
  uint32_t mb_height = 0;
};
// None when the set is not one of a baseline-style frame-only stream.
std::optional<SequenceParams> parse_sequence_params(ByteView payload);

// What slice headers and slice data depend on in a picture parameter set.
struct PictureParams {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  int32_t pic_init_qp = 26;
  int32_t chroma_qp_offset = 0;
  bool deblocking_control = false;
  bool constrained_intra = false;
};
// None unless the set is CAVLC with one slice group, no weighted prediction, no bottom-field
// order and no redundant pictures.
std::optional<PictureParams> parse_picture_params(ByteView payload);

struct SliceHeader {
  uint32_t first_mb = 0;
  uint32_t slice_type = 0;  // modulo 5: 0 P, 2 I
  uint32_t frame_num = 0;
  uint32_t poc_lsb = 0;
  int32_t qp = 26;         // the slice's QP
  size_t data_bit = 0;     // where the slice data starts in the payload
};
// The header of a P or I slice of `nal` under the given parameter sets.
std::optional<SliceHeader> parse_slice_header(const NalUnit& nal, const SequenceParams& sps,
                                              const PictureParams& pps);

// Where a picture put together from slices stands in its stream: the parameter sets in force,
// the numbers of the picture before and the reference marking its slices carry.
struct SliceStream {
  SequenceParams sps;
  PictureParams pps;
  uint32_t frame_num = 0;
  uint32_t poc_lsb = 0;
  uint8_t ref_idc = 0;
};

// A non-IDR slice header of the picture after `stream`'s last (its frame_num and POC already
// advanced): P with one reference, or I; no reference list changes, sliding-window marking.
// Deblocking off for P slices (they repeat the reference), inside the slice only for I slices.
void write_slice_header(BitWriter& out, const SliceStream& stream, uint32_t first_mb, bool intra, int32_t qp);
// The payload of a P slice whose `count` macroblocks from `first_mb` on are all skipped.
Bytes skipped_slice(const SliceStream& stream, uint32_t first_mb, uint32_t count);
// The payload of a P slice of `moves.size()` macroblocks from `first_mb` on, in raster order
// through a picture `columns` macroblocks wide: each stays where it is (none) or repeats the
// reference picture's block that many pixel rows further down (up when negative). The rows must
// be even, so that the chroma moves by whole samples too, and the block must lie inside the
// reference picture: then every macroblock is an exact copy. A macroblock whose vector is the
// one a skipped macroblock takes from its neighbours is skipped, so a run of blocks moved alike
// costs a few bits.
Bytes moved_slice(const SliceStream& stream, uint32_t first_mb, uint32_t columns,
                  std::span<const std::optional<int32_t>> moves);
// The payload of an I slice from another stream moved to `first_mb` of this one: `header` parsed
// from `nal`, its slice data kept bit for bit.
Bytes moved_intra_slice(const SliceStream& stream, const NalUnit& nal, const SliceHeader& header, uint32_t first_mb);

}  // namespace jx
