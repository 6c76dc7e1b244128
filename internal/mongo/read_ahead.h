#pragma once

// A find whose cursor is read on a thread of its own, so that the server
// makes and sends the next reply while a second thread reads the documents
// before into rows and the caller works through the rows before those; for
// long reads where the work per document is of the order of the server's.

#include <bson/bson.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mongo/client.h"

namespace brivantelo::mongo {

// How much a read ahead holds. Each hand-over between its threads may wait
// for a core on a busy machine, so a long read of small documents goes
// faster with larger batches.
struct ReadAheadSizes {
  size_t rows_per_batch = 1000;       // of three batches of rows
  size_t stretch_bytes = 256 * 1024;  // of documents, at most two waiting
};

namespace detail {

// Batches of rows passed from the reading thread to the caller by their
// number; the rows themselves stay where they are and are read into again.
class Batches {
 public:
  explicit Batches(size_t count);
  // Reading thread: a batch to fill, waiting for one to come back; nothing
  // once the caller has stopped.
  std::optional<size_t> Free();
  void Full(size_t batch, size_t rows);
  void Finish(base::Status status);
  // Caller: the next full batch and its number of rows; nothing at the end.
  std::optional<std::pair<size_t, size_t>> Next();
  void Done(size_t batch);
  void Stop();
  // After the end: how the read ended.
  base::Status status();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<size_t> free_;
  std::deque<std::pair<size_t, size_t>> full_;
  bool finished_ = false;
  bool stopped_ = false;
  base::Status status_;
};

// The documents of a find, read on a thread of its own from the moment
// this is made, in stretches of whole BSON documents back to back of about
// `stretch_bytes`; at most two wait. The read stops when this goes.
class DocumentStream {
 public:
  DocumentStream(Collection& collection, const base::Context& ctx, const bson_t& filter,
                 const FindOptions& options, size_t stretch_bytes);
  ~DocumentStream();
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;

  // The next stretch in `into`, whose old buffer is kept for reuse; false
  // at the end, and then status() tells how the read ended.
  bool Next(std::string& into);
  base::Status status();

  class Stretches;

 private:
  std::unique_ptr<Stretches> stretches_;
  std::jthread reader_;
};

}  // namespace detail

// As Collection::Find, with each document read into a Row by `read` on the
// reading thread and the rows handed to `each` on the calling thread, in
// order. A failure of `read` comes after the rows before it; a failure of
// `each` stops the read and is returned. Rows are reused: `read` gets one
// that held an earlier document, and `each` may take what a row holds.
template <typename Row>
base::Status FindReadingAhead(Collection& collection, const base::Context& ctx,
                              const bson_t& filter, const FindOptions& options,
                              const std::function<base::Status(const bson_t&, Row&)>& read,
                              const std::function<base::Status(Row&)>& each,
                              const ReadAheadSizes& sizes = {}) {
  // One batch is filled while the caller works through another and a third
  // waits.
  const size_t kRows = sizes.rows_per_batch;
  constexpr size_t kBatches = 3;
  std::array<std::vector<Row>, kBatches> rows;
  detail::Batches batches(kBatches);
  std::jthread decoder([&] {
    detail::DocumentStream documents(collection, ctx, filter, options, sizes.stretch_bytes);
    std::optional<size_t> batch = batches.Free();
    size_t filled = 0;
    base::Status status;
    std::string stretch;
    while (batch && status && documents.Next(stretch)) {
      const auto* data = reinterpret_cast<const uint8_t*>(stretch.data());
      for (size_t at = 0; at < stretch.size();) {
        uint32_t length = 0;
        std::memcpy(&length, data + at, sizeof length);
        length = BSON_UINT32_FROM_LE(length);
        bson_t doc;
        bson_init_static(&doc, data + at, length);
        at += length;
        std::vector<Row>& into = rows[*batch];
        if (filled == into.size()) into.emplace_back();
        status = read(doc, into[filled]);
        if (!status) break;
        if (++filled < kRows) continue;
        batches.Full(*batch, std::exchange(filled, 0));
        batch = batches.Free();
        if (!batch) break;
      }
    }
    if (batch && status) status = documents.status();
    if (batch && filled > 0) batches.Full(*batch, filled);
    batches.Finish(std::move(status));
  });
  // Whatever way this returns (or throws), the decoder stops before the
  // rows go.
  struct StopDecoder {
    detail::Batches& batches;
    std::jthread& decoder;
    ~StopDecoder() {
      batches.Stop();
      decoder.join();
    }
  } stop{batches, decoder};

  while (const auto next = batches.Next()) {
    const auto [batch, count] = *next;
    // The reading thread stops at once when the context ends; a batch
    // already read is at most a moment's work.
    RETURN_IF_ERROR(ctx.Check());
    for (size_t i = 0; i < count; ++i) RETURN_IF_ERROR(each(rows[batch][i]));
    batches.Done(batch);
  }
  return batches.status();
}

}  // namespace brivantelo::mongo
