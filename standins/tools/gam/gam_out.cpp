/*
 * Builds the text of every gam answer: CSV rows and tables appended to the caller's string, Google
 * times trimmed of their fraction, count and position phrases, and the status a listing ends with.
 * Csv_Table works out the header from all rows first, then writes the header and each row through
 * Csv_Row, so every row has one cell per header column.
 */
#include "gam_out.h"

#include <cctype>
#include <set>

int Listing_Status(size_t rows) { return rows == 0 ? kGamNoEntities : kGamOk; }

void Csv_Row(std::string& out, const std::vector<std::string>& cells, CsvBackslash bs) {
    for (size_t c = 0; c < cells.size(); ++c) {
        if (c) out += ',';
        const std::string& v = cells[c];
        // Only a comma, quote, CR or LF quotes the cell; a backslash is escaped below but leaves
        // the cell unquoted.
        bool quote = v.find_first_of(",\"\r\n") != std::string::npos;
        if (quote) out += '"';
        for (char ch : v) {
            // A quote is written twice, so a"b becomes "a""b".
            if (ch == '"') out += '"';
            if (ch == '\\' && bs == CsvBackslash::Escaped) out += '\\';
            out += ch;
        }
        if (quote) out += '"';
    }
    out += '\n';
}

size_t Csv_Table(std::string& out, const std::vector<std::string>& lead, const std::vector<FlatRow>& rows,
                 const std::vector<std::string>& also, CsvBackslash bs) {
    // rest is a set, so the columns after the lead ones come out sorted and once each, and a lead
    // column is never repeated among them.
    std::set<std::string> lead_set(lead.begin(), lead.end()), rest;
    for (const std::string& a : also)
        if (!lead_set.count(a)) rest.insert(a);
    for (const FlatRow& r : rows)
        for (const auto& kv : r)
            if (!lead_set.count(kv.first)) rest.insert(kv.first);
    std::vector<std::string> header = lead;
    header.insert(header.end(), rest.begin(), rest.end());
    Csv_Row(out, header, bs);
    std::vector<std::string> cells(header.size());
    for (const FlatRow& r : rows) {
        for (size_t c = 0; c < header.size(); ++c) {
            auto it = r.find(header[c]);
            cells[c] = it == r.end() ? std::string() : it->second;
        }
        Csv_Row(out, cells, bs);
    }
    return rows.size();
}

std::string Gam_Time(const std::string& t) {
    // "YYYY-MM-DDTHH:MM:SS" then "." and digits, then the zone.
    if (t.size() < 21 || t[10] != 'T' || t[19] != '.') return t;
    size_t end = 20;
    while (end < t.size() && isdigit((unsigned char)t[end])) ++end;
    // "2024-03-05T10:20:30.Z" has no digits after the dot and is returned as it came.
    if (end == 20) return t;
    return t.substr(0, 19) + t.substr(end);
}

std::string Count_Of(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Position(size_t j, size_t n) {
    // For j=1 and n=3 this gives " (2/3)"; with n of 0 or 1 it gives nothing.
    return n > 1 ? " (" + std::to_string(j + 1) + "/" + std::to_string(n) + ")" : std::string();
}
