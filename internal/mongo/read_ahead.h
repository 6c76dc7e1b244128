#pragma once

// A find whose cursor is read on a thread of its own, so that the server
// makes and sends the next reply while two more threads read the documents
// before into rows and the caller works through the rows before those; for
// long reads where the work per document is of the order of the server's.

#include <bson/bson.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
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
// for a core on a busy machine, so a long read goes faster with larger
// stretches.
struct ReadAheadSizes {
  // Of documents back to back, each decoded whole into a batch of rows.
  size_t stretch_bytes = 1024 * 1024;
  // Threads decoding stretches at once, for rows that cost more to decode
  // than the caller's work on them.
  size_t decoders = 2;
};

namespace detail {

class DocumentStream;

// Batches of rows passed from the decoding threads to the caller in the
// order of their stretches; the rows themselves stay where they are and are
// read into again.
class Batches {
 public:
  explicit Batches(size_t count);
  // Decoding thread: a batch to fill with the next stretch of `documents`,
  // read into `stretches[batch]`, and the stretch's number; nothing at the
  // end of the stretches or once the caller has stopped.
  std::optional<std::pair<size_t, uint64_t>> Take(DocumentStream& documents,
                                                  std::string* stretches);
  // The batch of stretch `number` holds `rows`, and then `status` (a read
  // failure after them).
  void Full(size_t batch, uint64_t number, size_t rows, base::Status status);
  // Caller: the next batch in order, its rows and what came after them;
  // nothing after the last.
  struct Filled {
    size_t batch;
    size_t rows;
    base::Status status;
  };
  std::optional<Filled> Next();
  void Done(size_t batch);
  void Stop();

 private:
  std::mutex take_mu_;  // one thread takes a stretch at a time, so they come numbered in order
  uint64_t taken_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<size_t> free_;
  std::map<uint64_t, Filled> full_;
  uint64_t next_ = 0;
  std::optional<uint64_t> end_;  // the number of stretches, once known
  bool stopped_ = false;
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
  // at the end or once stopped, and then status() tells how the read ended.
  bool Next(std::string& into);
  base::Status status();
  // Ends the read; Next() returns false from then on.
  void Stop();

  class Stretches;

 private:
  std::unique_ptr<Stretches> stretches_;
  std::jthread reader_;
};

}  // namespace detail

// As Collection::Find, with each document read into a Row by `read` on one
// of the decoding threads and the rows handed to `each` on the calling
// thread, in order. `read` must be safe to run on several threads at once. A
// failure of `read` comes after the rows before it; a failure of `each`
// stops the read and is returned. Rows are reused: `read` gets one that held
// an earlier document, and `each` may take what a row holds.
template <typename Row>
base::Status FindReadingAhead(Collection& collection, const base::Context& ctx,
                              const bson_t& filter, const FindOptions& options,
                              const std::function<base::Status(const bson_t&, Row&)>& read,
                              const std::function<base::Status(Row&)>& each,
                              const ReadAheadSizes& sizes = {}) {
  // Each decoder fills a batch from a stretch while the caller works
  // through another and one more waits.
  const size_t count = sizes.decoders + 2;
  std::vector<std::vector<Row>> rows(count);
  std::vector<std::string> stretches(count);
  detail::Batches batches(count);
  detail::DocumentStream documents(collection, ctx, filter, options, sizes.stretch_bytes);
  const auto decode = [&] {
    while (const auto taken = batches.Take(documents, stretches.data())) {
      const auto [batch, number] = *taken;
      const std::string& stretch = stretches[batch];
      std::vector<Row>& into = rows[batch];
      const auto* data = reinterpret_cast<const uint8_t*>(stretch.data());
      size_t filled = 0;
      base::Status status;
      for (size_t at = 0; at < stretch.size(); ++filled) {
        uint32_t length = 0;
        std::memcpy(&length, data + at, sizeof length);
        length = BSON_UINT32_FROM_LE(length);
        bson_t doc;
        bson_init_static(&doc, data + at, length);
        at += length;
        if (filled == into.size()) into.emplace_back();
        status = read(doc, into[filled]);
        if (!status) break;
      }
      batches.Full(batch, number, filled, std::move(status));
    }
  };
  // Whatever way this returns (or throws), the decoders stop before the
  // rows go.
  std::vector<std::jthread> decoders(sizes.decoders);
  struct StopDecoders {
    detail::Batches& batches;
    detail::DocumentStream& documents;
    std::vector<std::jthread>& decoders;
    ~StopDecoders() {
      batches.Stop();
      documents.Stop();
      for (auto& decoder : decoders) {
        if (decoder.joinable()) decoder.join();
      }
    }
  } stop{batches, documents, decoders};
  for (auto& decoder : decoders) decoder = std::jthread(decode);

  while (auto next = batches.Next()) {
    // The reading thread stops at once when the context ends; a batch
    // already read is at most a moment's work.
    RETURN_IF_ERROR(ctx.Check());
    for (size_t i = 0; i < next->rows; ++i) RETURN_IF_ERROR(each(rows[next->batch][i]));
    RETURN_IF_ERROR(next->status);
    batches.Done(next->batch);
  }
  return documents.status();
}

}  // namespace brivantelo::mongo
