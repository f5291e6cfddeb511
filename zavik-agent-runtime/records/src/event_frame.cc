#include "zavik/runtime/event_frame.h"

#include "json/codec.h"

namespace zavik::runtime {

void serialize_event_frame(const EventFrame& frame, std::string& out) {
  // The frame's own two members, then the event's text from its field table with its opening
  // brace turned into the separating comma: the event's members land in the same object, in
  // declaration order, with nothing built or copied on the way.
  // Neither constant holds a character that needs escaping.
  out.append(R"({"kind":")");
  out.append(kEventFrameKind);
  out.append(R"(","protocolVersion":")");
  out.append(kProtocolVersion);
  out.push_back('"');
  const std::size_t brace = out.size();
  json::to_text(frame.event, out);
  out[brace] = ',';
}

}  // namespace zavik::runtime
