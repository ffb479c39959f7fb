// The reply { "success": true, "tree": [ rows ], "total": n } built row by row: the same bytes
// Reply_Json prints for the whole object, without holding every row as a JSON object at once (a
// search over a catalog of a million rows would otherwise build about a gigabyte of them). The
// activity log's pages have the same form with the list named "log".
//
// Nothing is printed before Finish: the rows' text waits in memory and, past a megabyte, in an
// unnamed temporary file. So a read that fails after some rows (a catalog damaged in its middle)
// answers with Fail, one error object, never a success built from part of the catalog.
#pragma once

#include <cstdio>
#include <string>

#include "plat_json.h"

namespace qlm {

class Tree_Reply_Stream {
public:
    // The list goes under listKey.
    explicit Tree_Reply_Stream(const char* listKey = "tree");
    ~Tree_Reply_Stream();
    Tree_Reply_Stream(const Tree_Reply_Stream&) = delete;
    Tree_Reply_Stream& operator=(const Tree_Reply_Stream&) = delete;

    // Takes one row. 0, or -22 when the row has no text form (it is then left out).
    int Add(PT_JSON row);
    // Rows taken so far.
    long long Rows() const { return m_rows; }
    // Prints the content-type header (when not printed yet) and the whole reply with "total".
    void Finish(long long total);
    // Drops the rows and prints { "success": false, "error_code": 5052 } instead.
    void Fail();

private:
    void Spill();
    std::string m_key;
    std::string m_text;      // rows not yet spilled
    FILE* m_spool = nullptr;  // rows spilled, when there are many
    long long m_rows = 0;
    bool m_done = false;
    bool m_lost = false;  // the spool failed: rows are missing
};

}  // namespace qlm
