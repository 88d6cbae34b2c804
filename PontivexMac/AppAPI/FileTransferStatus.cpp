/*
 * Reads the core's transfer status document into FileTransferStatus; decode hands the text to
 * decodeJson with this type's byte limit.
 */
#include "AppAPI/FileTransferStatus.hpp"

#include "AppAPI/JsonObjectReader.hpp"

px::Result<FileTransferStatus> FileTransferStatus::fromJson(const json::Value& value) {
    JsonObjectReader r(value);
    // All five members must be present with the right type. There is no onlyKeys call here, so
    // extra keys are ignored.
    FileTransferStatus s{r.string("phase"), r.string("name"), r.string("id"),
                         r.integer<std::uint64_t>("total"), r.integer<std::uint64_t>("moved")};
    if (auto ok = r.status(); !ok) return px::unexpected(std::move(ok).error());
    return s;
}

px::Result<FileTransferStatus> FileTransferStatus::decode(std::string_view text) {
    return decodeJson<FileTransferStatus>(text, kMaxJsonBytes);
}
