#pragma once
// A JSON text rewritten as nlohmann::json gives it when it parses the text and dumps it again
// (members sorted by key, no blanks, strings in its escaping), in one pass over the text
// without building a document. The coding agent's relay rewrites thousands of lines of a few
// KiB per second while the agent streams, and parsing each into a document and writing it out
// again made its readers fall behind their pipes.
//
// Only the forms whose rewrite is plain are taken: everything else is declined, and the caller
// parses the text in full, so the two ways always give the same text. Thread-safe pure
// functions.

#include <string>
#include <string_view>

namespace glimmerbox::base {

// Appends the rewrite of `text` (valid UTF-8) to `out` and returns true; returns false, with
// `out` as it was, when `text` is not JSON or uses a form left to the full parser:
//   - string escapes other than \" \\ \b \f \n \r \t and \u00XX (lower-case hex) of a control
//     character that has no short form; any escape inside a key;
//   - numbers other than integers of at most 18 digits, and "-0";
//   - a key given twice in one object; nesting deeper than 64; a byte-order mark.
// `type` (OUT, optional): the top-level object's "type" member when it is a string, a view into
// `text`; empty otherwise. A "type" string with escapes is declined.
bool append_sorted_json(std::string_view text, std::string& out, std::string_view* type = nullptr);

// Whether append_sorted_json without `type` takes `text` (valid UTF-8), writing nothing: true proves
// that `text` is JSON; false says only that the full parser must decide.
bool is_sorted_json_input(std::string_view text);

}  // namespace glimmerbox::base
