// Report intake: every ReportReq is answered with a ReportResp whose errcode
// is the rpterr switch, and its items are decoded by their action.
#include "qvtestsrv.h"

namespace qvtestsrv {

namespace {

const ProtobufCMessageDescriptor *action_descriptor(const char *action) {
  static const std::pair<const char *, const ProtobufCMessageDescriptor *> k[] = {
      {"onConnect", &tcpsession__on_connect__descriptor},
      {"onTunnelState", &tcpsession__on_tunnel__descriptor},
      {"onTunnelTraffic", &tcpsession__on_tunnel_traffic__descriptor},
      {"onDestroy", &tcpsession__on_destroy__descriptor},
      {"onServiceMap", &tcpsession__on_service_map__descriptor},
      {"onServiceFwd", &tcpsession__on_service_fwd__descriptor},
  };
  for (const auto &[name, desc] : k)
    if (action && std::string(action) == name) return desc;
  return nullptr;
}

}  // namespace

json report_items(const Tcpsession__ReportReq *req) {
  json items = json::array();
  for (size_t i = 0; i < req->n_rptdatas; ++i) {
    const Tcpsession__QvpReportData *d = req->rptdatas[i];
    json item = {{"action", d->action ? d->action : ""}, {"acTime", d->actime}};
    const ProtobufCMessageDescriptor *desc = action_descriptor(d->action);
    ProtobufCMessage *m = desc ? protobuf_c_message_unpack(desc, nullptr, d->data.len, d->data.data) : nullptr;
    // An unknown action or a payload that does not decode shows as its hex.
    item["msg"] = m ? message_json(m) : json(to_hex(d->data.data, d->data.len));
    if (m) protobuf_c_message_free_unpacked(m, nullptr);
    items.push_back(item);
  }
  return items;
}

void server::on_report(const std::shared_ptr<conn> &c, const Tcpsession__ReportReq *, int) {
  Tcpsession__ReportResp a = TCPSESSION__REPORT_RESP__INIT;
  {
    std::lock_guard<std::mutex> g(mu);
    a.errcode = fx.rpterr;
  }
  answer(c, QV_REPORT_REQ, QV_REPORT_RESP, PBP_VERSION, &a.base);
}

}  // namespace qvtestsrv
