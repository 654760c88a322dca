#pragma once
// The write operations of the queue, shared between the files that implement them. Each runs
// its statements on a connection that is inside the batch transaction and never begins,
// commits or rolls back itself.

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/write_op.h"

namespace glimmerbox::db::detail {

// The frame row, its OCR text row and its elements; the full-text rows are returned, not
// written.
[[nodiscard]] base::Result<WriteResult> insert_snapshot_frame(Connection& connection,
                                                              const WriteOp::InsertSnapshotFrame& op);

}  // namespace glimmerbox::db::detail
