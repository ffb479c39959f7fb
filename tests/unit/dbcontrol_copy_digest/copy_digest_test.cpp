// The check a stored copy passes before it leaves the NAS, and the digests and refetch marks the
// backup keeps beside the catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../catalog_testutil.h"
#include "common/digest.h"
#include "dbcontrol/copy_digest.h"
#include "dbcontrol/drive_db.h"
#include "dbcontrol/shared_drive_db.h"

namespace {

using cattest::kTask;
using namespace qlm::catalog;

constexpr const char* kUuid = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
const std::string kSaved = "the bytes Google gave\n";

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Md5(const std::string& text) {
    qlm::Md5_Stream md5;
    md5.Update(text.data(), text.size());
    return md5.Hex();
}

// A drive of either kind with two files: "G" whose MD5 and size Google gave, "E" an editor file
// (no MD5) whose export's digest the backup recorded, and "N" an editor file saved before digests.
class CopyCheck : public ::testing::TestWithParam<Kind> {
protected:
    cattest::Root root;
    std::string key, store;

    template <typename Record>
    std::map<std::string, Record> Items() {
        std::map<std::string, Record> items;
        auto add = [&](const char* id, const char* localid, const std::string& md5, long long size) {
            Record d;
            d.strName = id;
            d.strMimeType = md5.empty() ? "application/vnd.google-apps.document" : "text/plain";
            d.strLocalID = localid;
            d.strMD5 = md5;
            d.llSize = size;
            items[id] = d;
        };
        add("G", "L-g", Md5(kSaved), static_cast<long long>(kSaved.size()));
        add("E", "L-e", "", 1024);  // an editor file's storage size, never its export's
        add("N", "L-n", "", 1024);
        return items;
    }

    void SetUp() override {
        const bool shared = GetParam() == Kind::SharedDrive;
        key = shared ? kUuid : cattest::kUser;
        if (shared)
            ASSERT_EQ(Shared_Drive_Write_DB(Items<SharedDriveData>(), kUuid, kTask), 0);
        else
            ASSERT_EQ(Drive_Write_DB(Items<DriveData>(), cattest::kUser, kTask), 0);
        store = root.Backup(std::string(shared ? "shared_drive/" : "drive/") + kTask + "/" + key);
        std::filesystem::create_directories(store);
        Write(store + "/L-g", kSaved);
        Write(store + "/L-e", "an OpenDocument export");
        Write(store + "/L-n", "saved before digests");
        ASSERT_EQ(Record_Copy_Digests(GetParam(), key.c_str(), kTask,
                                      {{"L-e", Copy_Digest{Md5("an OpenDocument export"), 22, false}}}),
                  0);
    }

    int Check(const char* id, const char* localid, std::string& reason) {
        return Check_Stored_Copy({GetParam(), key, kTask, id, localid, store + "/" + localid}, reason);
    }

    bool Marked(const std::string& localid) {
        Copy_Digests known;
        EXPECT_EQ(Read_Copy_Digests(GetParam(), key.c_str(), kTask, known), 0);
        const auto it = known.find(localid);
        return it != known.end() && it->second.refetch;
    }
};

TEST_P(CopyCheck, EachDamageIsFoundAndMarkedForTheNextBackup) {
    struct Case {
        const char *what, *id, *localid;
        std::string bytes;  // written over the copy; empty: the copy is removed
        int want;
        const char* reason;
    };
    std::string flipped = kSaved;
    flipped[0] ^= 0x20;
    const Case cases[] = {
        {"sound", "G", "L-g", kSaved, 0, ""},
        {"same size, other bytes", "G", "L-g", flipped, kCopyDamaged, "The stored copy's MD5 is "},
        {"cut short", "G", "L-g", kSaved.substr(0, 5), kCopyDamaged, "The stored copy is 5 bytes where the backup saved 22."},
        {"missing", "G", "L-g", "", kCopyMissing, "The stored copy is missing."},
        {"editor export sound", "E", "L-e", "an OpenDocument export", 0, ""},
        {"editor export, other bytes", "E", "L-e", "an OpenDocument EXPORT", kCopyDamaged, "The stored copy's MD5 is "},
        {"editor export replaced", "E", "L-e", "x", kCopyDamaged, "The stored copy is 1 bytes where the backup saved 22."},
        // Nothing recorded to hold it to: handed out as it is, and recorded by the next backup.
        {"saved before digests", "N", "L-n", "anything", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = store + "/" + c.localid;
        if (c.bytes.empty())
            std::filesystem::remove(path);
        else
            Write(path, c.bytes);
        std::string reason;
        EXPECT_EQ(Check(c.id, c.localid, reason), c.want);
        EXPECT_EQ(reason.substr(0, std::string(c.reason).size()), c.reason) << reason;
        // Only bytes that are there and wrong are marked: a missing copy is fetched anyway.
        EXPECT_EQ(Marked(c.localid), c.want == kCopyDamaged);
        // A fetch again clears the mark and keeps (or drops) the digest.
        Write(path, c.id == std::string("G") ? kSaved : "an OpenDocument export");
        ASSERT_EQ(Record_Copy_Digests(GetParam(), key.c_str(), kTask,
                                      {{c.localid, c.id == std::string("G")
                                                       ? Copy_Digest{}
                                                       : Copy_Digest{Md5("an OpenDocument export"), 22, false}}}),
                  0);
        EXPECT_FALSE(Marked(c.localid));
    }
}

TEST_P(CopyCheck, ALinkInPlaceOfACopyIsNoCopyAndACatalogThatCannotBeReadChecksNothing) {
    std::filesystem::remove(store + "/L-g");
    Write(root.dir.path() + std::string("/elsewhere"), kSaved);
    std::filesystem::create_symlink(root.dir.path() + std::string("/elsewhere"), store + "/L-g");
    std::string reason;
    EXPECT_EQ(Check("G", "L-g", reason), kCopyMissing);
    Write(Catalog_File(GetParam(), key.c_str(), kTask), std::string(4096, 'x'));
    EXPECT_EQ(Check("E", "L-e", reason), kCopyUnchecked);
    EXPECT_EQ(reason, "Its catalog cannot be read.");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyCheck, ::testing::Values(Kind::Drive, Kind::SharedDrive),
                         [](const auto& info) { return info.param == Kind::Drive ? "Drive" : "SharedDrive"; });

}  // namespace
