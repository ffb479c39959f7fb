/*
 * Keeps a restore's resume state across attempts. An append-only journal of key-TAB-value lines is
 * read into a map at the start of each attempt, then every finished item is appended and taken
 * into that map. Restore_State_Begin must run before Put or Count: it opens the journal and starts
 * the mission counters, which the state also watches while a command runs. Restore_Stamp fixes the
 * restore folder's name in the running record, so every attempt writes into the same folder.
 */
#include "restore/restore_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/atomicfile.h"
#include "common/clock.h"
#include "plat_json.h"

namespace qlm {

RestoreState::~RestoreState() {
    // The watch is dropped before the progress member it points to is destroyed.
    Mission_Progress_Watch(nullptr);
    if (fdJournal >= 0) close(fdJournal);
}

void Read_Restore_Journal(const std::string& path, std::unordered_map<std::string, std::string>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        // getline only sets eof when the last line has no newline, so a half-written last line is
        // skipped. For "a\t1\nb\t2", only a is kept.
        if (in.eof()) break;  // no line end: a write cut short
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // The split is at the first TAB, so a value may itself contain TABs. A repeated key takes
        // its latest value.
        out[line.substr(0, tab)] = line.substr(tab + 1);
    }
}

int Restore_State_Begin(RestoreState& st, const std::string& strMissionPath, const char* pszCurrentKey) {
    st.strJournalPath = Restore_Journal_Path(strMissionPath);
    st.mapResume.clear();
    Read_Restore_Journal(st.strJournalPath, st.mapResume);
    // A second Begin closes the earlier descriptor instead of leaking it.
    if (st.fdJournal >= 0) close(st.fdJournal);
    // O_APPEND puts each line at the end of the file. O_NOFOLLOW refuses a symlink in the
    // journal's place.
    st.fdJournal = open(st.strJournalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // On failure the map is already loaded but the counters have not been started.
    if (st.fdJournal < 0) return -12;
    Mission_Progress_Begin(st.progress, strMissionPath, pszCurrentKey);
    Mission_Progress_Watch(&st.progress);  // counters of items done reach the record while a command runs
    int64_t n = 0;
    // Account notes ("!" keys) are not counted, but failed items are. For example, {f1:id, f2:"!",
    // "!a@d":"!"} gives n=2.
    for (const auto& entry : st.mapResume) n += entry.first.empty() || entry.first[0] != '!';
    // The counter is only ever raised, never lowered.
    if (st.progress.nServiceCurrent < n) {
        Mission_Progress_Add(st.progress, n - st.progress.nServiceCurrent);
        Mission_Progress_Flush(st.progress);
    }
    return 0;
}

bool Restore_State_Has(const RestoreState& st, const std::string& key) { return st.mapResume.count(key) != 0; }

std::string Restore_State_Get(const RestoreState& st, const std::string& key) {
    auto it = st.mapResume.find(key);
    return it == st.mapResume.end() ? std::string() : it->second;
}

int Restore_State_Put(RestoreState& st, const std::string& key, const std::string& value) {
    // A TAB is allowed in the value, since the reader splits at the first TAB.
    if (key.find_first_of("\t\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return -22;
    if (st.fdJournal < 0) return -12;
    const std::string line = key + "\t" + value + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = write(st.fdJournal, line.data() + done, line.size() - done);
        // A write cut by a signal is retried, and partial writes loop until the whole line is out.
        // A write that returns zero counts as a failure.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -12;
        done += static_cast<size_t>(w);
    }
    // The map is updated only after the whole line is written, so it never holds an entry the
    // journal lacks.
    st.mapResume[key] = value;
    return 0;
}

int Restore_State_Fail(RestoreState& st, const std::string& key) { return Restore_State_Put(st, key, kRestoreItemFailed); }

bool Restore_State_Failed(const RestoreState& st, const std::string& key) {
    return Restore_State_Get(st, key) == kRestoreItemFailed;
}

int Restore_State_Refuse_Account(RestoreState& st, const std::string& account) {
    return Restore_State_Put(st, "!" + account, kRestoreItemFailed);
}

bool Restore_State_Account_Refused(const RestoreState& st, const std::string& account) {
    return Restore_State_Has(st, "!" + account);
}

void Restore_State_Count(RestoreState& st) { Mission_Progress_Add(st.progress); }

void Restore_State_Flush(RestoreState& st) {
    // An empty path means Begin stopped before the counters were started, so there is nothing to
    // write.
    if (!st.progress.strPath.empty()) Mission_Progress_Flush(st.progress);
}

std::string Restore_Stamp(const std::string& strMissionPath, const char* pszStampKey) {
    RAIIful_Json record(Json_Read_Object_File(strMissionPath));
    const char* stamp = nullptr;
    // An existing non-empty stamp is reused, which keeps every attempt writing into one folder.
    if (record && Json_Dict_Find_Str(record.get(), pszStampKey, stamp) == 0 && stamp[0] != '\0') return stamp;
    time_t now = Now();
    struct tm tmNow {};
    localtime_r(&now, &tmNow);
    char name[64];
    snprintf(name, sizeof name, "Quillmere_Restore_%d%02d%02d_%02d%02d%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
             tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    // When the record cannot be read, the name is not stored, and the next attempt makes a new
    // one.
    if (record) {
        Json_Dict_Add_Str(record.get(), pszStampKey, name);
        Replace_File_Atomic(strMissionPath, Json_To_Plain_String(record.get()));
    }
    return name;
}

}  // namespace qlm
