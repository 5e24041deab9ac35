/*
 * Reads many files over one SFTP session with their requests interleaved, handing each file's
 * bytes to the sink in order. The loop in run sends what the limits allow, waits for one answer
 * and lets take move that file on: opening, reading, closing, finished. Reads may be answered out
 * of order or short, so blocks wait in arrived until the gap before them is filled. A refusal ends
 * only its own file, while any other exception ends the whole run.
 */
#include "core/transport/sftp/sftp_read_pipeline.h"

#include <algorithm>
#include <utility>

#include "core/base/errors.h"
#include "core/transport/sftp/sftp_packet.h"

namespace tavrin {

namespace {

// READs of a file whose size nobody told: a few at a time until its end.
constexpr std::size_t UNSIZED_READS = 4;

}  // namespace

SftpReadPipeline::SftpReadPipeline(SftpClient& client, const std::vector<std::string>& paths,
                                   std::vector<SftpClient::ReadOutcome>& outcomes,
                                   const SftpClient::FileSink& sink)
    : client_(client), paths_(paths), outcomes_(outcomes), sink_(sink), states_(paths.size()) {
  outcomes_.assign(paths_.size(), SftpClient::ReadOutcome{});
}

void SftpReadPipeline::run() {
  try {
    for (;;) {
      // The files begun first stream first; the next ones open meanwhile.
      for (std::size_t file = first_; file < next_; ++file) {
        if (states_[file].phase == Phase::reading) {
          send_reads(file);
        }
      }
      // Room for two, since start sends both a STAT and an OPEN.
      while (next_ < paths_.size() && active_ < SftpClient::MAX_OPEN_READS &&
             load() + 2 <= SftpClient::MAX_READ_REQUESTS) {
        start(next_++);
      }
      // Only a finished run of files at the front is passed over; one finished behind a slower
      // file is skipped by the phase test above.
      while (first_ < next_ && states_[first_].phase == Phase::finished) {
        ++first_;
      }
      // Tested after the sending above, so nothing is due and nothing more could be asked.
      if (in_flight_.empty()) {
        break;
      }
      auto [reply, request] = client_.next_of(in_flight_);
      take(reply, request);
    }
  } catch (...) {
    // The session outlives this run: abandoned answers are skipped when they arrive later.
    for (const auto& [id, request] : in_flight_) {
      client_.abandon(id);
    }
    throw;
  }
}

void SftpReadPipeline::ask(std::uint8_t type, const SftpPacket& body, std::size_t file, Step step,
                           Range range) {
  in_flight_.emplace(client_.send(type, body), Request{file, step, range});
}

void SftpReadPipeline::start(std::size_t file) {
  // The STAT goes first: servers answer in order, so the size is known
  // when the handle comes and the reads can follow it to the byte.
  ask(FXP_STAT, SftpPacket().str(paths_[file]), file, Step::stat);
  ask(FXP_OPEN, SftpPacket().str(paths_[file]).u32(FXF_READ).no_attrs(), file, Step::open);
  states_[file].phase = Phase::opening;
  ++active_;
}

// Picks the next READ without sending it. For a told size of 150000 the ranges are 0+65536,
// 65536+65536 and 131072+18928, then one full chunk at 150000 to meet the end. That moves
// next_offset to 215536, past the size, so nothing follows. A told size of 0 still gets its one
// READ.
std::optional<SftpReadPipeline::Range> SftpReadPipeline::next_range(FileState& state) const {
  const std::uint64_t offset = state.next_offset;
  if (state.end && offset >= *state.end) {
    return std::nullopt;
  }
  constexpr auto chunk = static_cast<std::uint32_t>(SftpClient::READ_CHUNK);
  if (state.size) {
    if (offset < *state.size) {
      return Range{
          offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, *state.size - offset))};
    }
    // One READ at the told size must find the end; past it nothing more
    // until it did, or told that the file goes on.
    if (offset == *state.size) {
      return Range{offset, chunk};
    }
    return std::nullopt;
  }
  if (state.reads >= UNSIZED_READS) {
    return std::nullopt;
  }
  return Range{offset, chunk};
}

void SftpReadPipeline::send_reads(std::size_t file) {
  FileState& state = states_[file];
  // The rest of a short answer goes out whatever the limit: the answers
  // held back behind it wait for it.
  while (!state.refills.empty()) {
    const Range range = state.refills.front();
    state.refills.pop_front();
    if (state.end && range.offset >= *state.end) {
      continue;
    }
    ask(FXP_READ, SftpPacket().str(state.handle).u64(range.offset).u32(range.length), file,
        Step::read, range);
    ++state.reads;
  }
  while (state.reads < SftpClient::MAX_READS_PER_FILE && load() < SftpClient::MAX_READ_REQUESTS) {
    const auto range = next_range(state);
    if (!range) {
      break;
    }
    ask(FXP_READ, SftpPacket().str(state.handle).u64(range->offset).u32(range->length), file,
        Step::read, *range);
    ++state.reads;
    state.next_offset = range->offset + range->length;
  }
  // The handle may be closed only when no READ is out, the end is known and nothing before it is
  // left to ask for, which a reached limit can leave open.
  if (state.reads > 0 || !state.end || next_range(state)) {
    return;
  }
  // A block still held, or a delivered count other than the end, means that the end moved during
  // the reading, for instance when a truncation leaves a gap before a later block.
  if (!state.arrived.empty() || state.delivered != *state.end) {
    fail(file, std::make_exception_ptr(SftpClient::changed_while_read(paths_[file])));
    return;
  }
  ask(FXP_CLOSE, SftpPacket().str(state.handle), file, Step::close);
  state.phase = Phase::closing;
}

void SftpReadPipeline::take(SftpClient::Reply& reply, const Request& request) {
  const std::size_t file = request.file;
  FileState& state = states_[file];
  const std::string& path = paths_[file];
  if (request.step == Step::cleanup) {
    return;
  }
  // Counted before the phase is looked at, because draining waits for this count to reach zero.
  if (request.step == Step::read) {
    --state.reads;
  }
  if (state.phase == Phase::draining) {
    if (state.reads == 0) {
      ask(FXP_CLOSE, SftpPacket().str(state.handle), file, Step::cleanup);
      state.phase = Phase::finished;
      --active_;
    }
    return;
  }
  // An answer can still come for a file already ended, such as its STAT after a refused OPEN.
  if (state.phase == Phase::finished) {
    return;
  }
  try {
    switch (request.step) {
      case Step::stat:
        // Without a size the file is read to its end all the same.
        if (reply.type == FXP_ATTRS && state.next_offset == 0 && state.reads == 0) {
          // Taken only before the first READ. Later, next_offset could already lie past the size,
          // where next_range asks for nothing more.
          state.size = reply.attrs().size;
        }
        break;
      case Step::open:
        client_.throw_unless(reply, FXP_HANDLE, "Lesen", path);
        state.handle = reply.str();
        state.phase = Phase::reading;
        break;
      case Step::read:
        if (reply.type == FXP_STATUS) {
          const std::size_t start = reply.pos;
          if (reply.u32() == static_cast<std::uint32_t>(SftpStatus::eof)) {
            // The lowest offset that met the end counts. If a 60000 byte file of unknown size is
            // read at 0 and 65536, the second READ sets the end to 65536; the refill at 60000 then
            // lowers it to 60000, which matches what was delivered.
            state.end = std::min(state.end.value_or(request.range.offset), request.range.offset);
            break;
          }
          // Rewound so that throw_unless reads the status code again from its start.
          reply.pos = start;
        }
        client_.throw_unless(reply, FXP_DATA, "Lesen", path);
        took_data(file, reply, request.range);
        break;
      case Step::close:
        client_.expect_status_ok(reply, "Schließen", path);
        finish(file);
        break;
      case Step::cleanup:
        break;
    }
  } catch (const SftpStatusError&) {
    // Only refusals stay with the file; a protocol failure passes through to run.
    fail(file, std::current_exception());
  }
}

void SftpReadPipeline::took_data(std::size_t file, SftpClient::Reply& reply, const Range& range) {
  FileState& state = states_[file];
  std::string data = reply.str();
  if (data.empty() || data.size() > range.length) {
    client_.fail_protocol("Ungültige SFTP-Antwort: " + std::to_string(data.size()) +
                          " Bytes auf eine Leseanfrage über " + std::to_string(range.length));
  }
  const auto got = static_cast<std::uint32_t>(data.size());
  // 40000 bytes for the range 0+65536 leave a refill of 40000+25536, which the next send_reads
  // asks for.
  if (got < range.length) {
    state.refills.push_back({range.offset + got, range.length - got});
  }
  if (state.size && range.offset + got > *state.size) {
    state.size.reset();  // longer than told: read on to its end
  }
  state.arrived.emplace(range.offset, std::move(data));
  ++held_;
  // If the block at 65536 comes before the one at 0, it stays held; once the first is delivered,
  // both go out in this loop. The piece is a reference into the map, so its size is added before
  // the erase.
  while (!state.arrived.empty() && state.arrived.begin()->first == state.delivered) {
    const std::string& piece = state.arrived.begin()->second;
    sink_(file, piece.data(), piece.size());
    state.delivered += piece.size();
    state.arrived.erase(state.arrived.begin());
    --held_;
  }
}

// Reached only when the server accepted the CLOSE, so a refused one leaves the file failed even
// though the sink has all its bytes.
void SftpReadPipeline::finish(std::size_t file) {
  outcomes_[file].done = true;
  outcomes_[file].bytes = states_[file].delivered;
  states_[file].phase = Phase::finished;
  --active_;
}

// Records the error and drops the blocks still held, taking them off held_ so that they no longer
// use up the shared limit. A file still opening has no handle, and one in closing has already sent
// its CLOSE, so neither sends another.
void SftpReadPipeline::fail(std::size_t file, std::exception_ptr error) {
  FileState& state = states_[file];
  outcomes_[file].error = std::move(error);
  held_ -= state.arrived.size();
  state.arrived.clear();
  state.refills.clear();
  if (state.phase == Phase::reading && state.reads > 0) {
    state.phase = Phase::draining;  // closed once its reads are in
    return;
  }
  if (state.phase == Phase::reading) {
    ask(FXP_CLOSE, SftpPacket().str(state.handle), file, Step::cleanup);
  }
  state.phase = Phase::finished;
  --active_;
}

}  // namespace tavrin
