#pragma once
// Loading the timeline of a time range: its frames with their text, media and frame rate, and
// the transcriptions spoken around each frame. One of the two heavy reads of the database: a
// call holds a heavy_read_semaphore permit while it runs (waiting for one without a time
// limit) and uses two read_pool connections at once. Callable from any task, several at once.

#include <cstddef>
#include <functional>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/search_types.h"  // Order
#include "glimmerbox/db/timeline_types.h"

namespace glimmerbox::db {

class DatabaseManager;

// The most frame rows (and transcriptions) one load reads.
inline constexpr std::size_t kTimeSeriesRowLimit = 10000;

// The frames with `start` <= timestamp <= `end`, newest first (and the higher offset_index
// first at equal times), at most the newest kTimeSeriesRowLimit frame rows and transcriptions. Frames
// whose media was moved to the cloud are left out. Rows sharing a timestamp and offset_index
// make one FrameData with one OCREntry per row. Each transcription is attached to every frame
// within 15 s of its spoken span, or, when none is, to the latest frame at or before it (the
// earliest frame when all are later). The chunk's start_time and end_time are the arguments.
// A row lacking a value the timeline cannot do without (a frame's id, timestamp or offset; a
// transcription's timestamp, text, device, flag, file, duration or chunk id) is skipped and
// logged. Fails with the first statement error; no partial chunk is returned.
[[nodiscard]] base::Task<base::Result<TimeSeriesChunk>> load_time_series_chunk(DatabaseManager& db,
                                                                               base::Timestamp start,
                                                                               base::Timestamp end);

// Receives one page of frames, in the order of the pages, and says whether to go on.
using TimeSeriesPageSink = std::function<base::Task<bool>(std::vector<FrameData>&)>;

// Every frame of [start, end], however many a day holds, in pages of at most
// kTimeSeriesRowLimit rows handed to `take` in turn until it says stop: newest first, or
// oldest first with kAscending (the pages and the frames in each). Together the pages are what
// one load_time_series_chunk of the range would be without its two limits: every frame once and
// whole, each with the transcriptions that load attaches to it, in its order, whatever page
// they are read with. A page that reached the limit leaves out the frames of its last timestamp
// (the limit may have cut them), and the next page starts there; only more rows than a page
// holds at one single timestamp are cut (those read are handed). Fails with the first
// statement's error.
[[nodiscard]] base::Task<base::Result<void>> load_time_series_pages(DatabaseManager& db, base::Timestamp start,
                                                                    base::Timestamp end, TimeSeriesPageSink take,
                                                                    Order order = Order::kDescending);

namespace detail {
// The same with pages of at most `page_rows` frame rows (at least 1).
[[nodiscard]] base::Task<base::Result<void>> load_time_series_pages(DatabaseManager& db, base::Timestamp start,
                                                                    base::Timestamp end, TimeSeriesPageSink take,
                                                                    Order order, std::size_t page_rows);
}  // namespace detail

}  // namespace glimmerbox::db
