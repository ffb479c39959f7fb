/*
 * Reads a Drive or Shared Drive catalog into Drive_Node values for rebuilding folder trees.
 * Read_Drive_Tree streams every row through a sink that converts it with Drive_Node_Of and then
 * orders the nodes. Find_Drive_Row_By_Index returns one full-form row. Any Kind other than
 * SharedDrive reads the Drive catalog.
 */
#include "dbcontrol/drive_tree.h"

#include <algorithm>

#include "common/jsontext.h"
#include "dbcontrol/drive_db.h"
#include "dbcontrol/shared_drive_db.h"

namespace qlm::catalog {

bool Drive_Node_Of(PT_JSON row, Drive_Node& n) {
    const char *id = nullptr, *name = nullptr, *mime = nullptr;
    if (Json_Dict_Find_Str(row, "id", id) != 0 || Json_Dict_Find_Str(row, "name", name) != 0 ||
        Json_Dict_Find_Str(row, "mimeType", mime) != 0 || !id || !name || !mime)
        return false;
    n.id = id;
    n.name = name;
    n.mime = mime;
    n.localid = n.Is_Folder() ? "" : Json_Text_Of(row, "localid");
    n.parent = Json_Text_Of(row, "parents");
    int64_t v = 0;
    // A missing index or depth becomes 0 rather than failing the row.
    n.index = Json_Dict_Find_Int64(row, "index", v) == 0 ? v : 0;
    n.depth = Json_Dict_Find_Int64(row, "depth", v) == 0 ? v : 0;
    return true;
}

int Read_Drive_Tree(Kind kind, const char* key, const char* task, std::vector<Drive_Node>& nodes) {
    nodes.clear();
    const Json_Row_Sink keep = [&nodes](RAIIful_Json& row) {
        Drive_Node n;
        // A row lacking id, name or mimeType is skipped, and the read goes on.
        if (Drive_Node_Of(row.get(), n)) nodes.push_back(std::move(n));
        return 0;
    };
    const int rc = kind == Kind::SharedDrive ? Shared_Drive_Get_DB_Data_Each(keep, key, task)
                                             : Drive_Get_DB_Data_Each(keep, key, task);
    if (rc != 0) {
        // A failed read never leaves a partial tree behind.
        nodes.clear();
        return rc;
    }
    // Rows arrive newest first, and stable_sort keeps that order among nodes with equal depth and
    // index.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Drive_Node& a, const Drive_Node& b) {
        return a.depth != b.depth ? a.depth < b.depth : a.index < b.index;
    });
    return 0;
}

int Find_Drive_Row_By_Index(Kind kind, const char* key, const char* task, int index, RAIIful_Json& row) {
    RAIIful_Json found(Json_List_Init());
    row.reset();
    if (!found) return -161;
    const int rc = kind == Kind::SharedDrive ? Shared_Drvie_Find_DB_Data_By_Index(found.get(), key, task, index)
                                             : Drvie_Find_DB_Data_By_Index(found.get(), key, task, index);
    // Every failure, including -22 for an unusable account or task, is reported as -161.
    if (rc != 0) return -161;
    // The row outlives the list it came in.
    if (PT_JSON first = Json_List_Child(found.get(), 0)) row.reset(json_object_get(first));
    return 0;
}

}  // namespace qlm::catalog
