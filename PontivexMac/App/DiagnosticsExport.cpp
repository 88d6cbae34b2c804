/*
 * Turns the model's state into a JSON value, serialises it, and writes the result to disk.
 * document collects build fields, permission flags, connection phase and the session snapshot's
 * figures into one object. encode serialises that object in file form. exportTo writes the text
 * atomically and reports the outcome through the model's message.
 */
#include "App/DiagnosticsExport.hpp"

#include "App/MacAppModel.hpp"
#include "AppAPI/L10n.hpp"
#include "files.hpp"

namespace diagnostics {

// "version" is the document's own format number, fixed at 1 and separate from appVersion.
// eventCategoryRates is the only nested value, taken from the snapshot's eventRates.toJson().
// Nearby devices appear only as a count.
json::Value document(const MacAppModel& model, const AppBuildInformation& build) {
    using json::Value;
    const SessionSnapshot& s = model.session();
    Value doc = Value::object();
    doc.add("version", Value::integer(1))
        .add("product", Value::string(ProductBrand::productName))
        .add("publisher", Value::string(ProductBrand::makerName))
        .add("appVersion", Value::string(build.version))
        .add("buildNumber", Value::string(build.build))
        .add("buildDateUtc", Value::string(build.buildDateUtc))
        .add("platform", Value::string("macOS"))
        .add("status", Value::string(model.status()))
        .add("connectionPhase", Value::string(rawValue(model.connectionPhase())))
        .add("accessibility", Value::boolean(model.accessibility()))
        .add("inputMonitoring", Value::boolean(model.inputMonitoring()))
        .add("connected", Value::boolean(s.connected))
        .add("remote", Value::boolean(s.remote))
        .add("receiving", Value::boolean(s.receiving))
        .add("bidirectional", Value::boolean(s.bidirectional))
        .add("eventsPerSecond", Value::floating(s.eventsPerSecond))
        .add("sendDelayMs", Value::floating(s.sendDelayMs))
        .add("rttMs", Value::floating(s.rttMs))
        .add("captureToQueueMs", Value::floating(s.captureToQueueMs))
        .add("queueToSendMs", Value::floating(s.queueToSendMs))
        .add("receiveToInjectMs", Value::floating(s.receiveToInjectMs))
        .add("reconnectCount", Value::integer(s.reconnectCount))
        .add("eventCategoryRates", s.eventRates.toJson())
        .add("localGeneration", Value::integer(s.localGeneration))
        .add("remoteGeneration", Value::integer(s.remoteGeneration))
        .add("lastError", Value::string(s.lastError))
        .add("nearbyDeviceCount", Value::integer(model.nearby().size()));
    return doc;
}

// Ascending key order makes the text independent of the order in which document adds its keys.
std::string encode(const MacAppModel& model, const AppBuildInformation& build) {
    return json::write(document(model, build), json::Form::File, json::KeyOrder::Ascending);
}

// Uses the current build information through encode's default. Success means the atomic write
// returned a value. The model's message is replaced on both success and failure, so an earlier
// message never survives an export.
bool exportTo(MacAppModel& model, const std::filesystem::path& path) {
    const bool written = files::write_file_atomically(path, encode(model)).has_value();
    model.setMessage(L10n::text(written ? L10n::key("Diagnostyka wyeksportowana.")
                                        : L10n::key("Nie można zapisać diagnostyki.")));
    return written;
}

} // namespace diagnostics
