/*
 * Ties the HTTP reading and writing functions to a pair of streams. The client side just forwards;
 * the server side also keeps a read buffer between requests and matches the decoded path against
 * the registered routes before returning the request.
 */
#include "protocol/http.h"

namespace quillon::protocol {

Status clientHTTP::SendRequest(const Request& request) {
  return WriteRequest(request, *reqStream);
}

Result<Response> clientHTTP::ReceiveResponse() {
  return responseDeserializeRaw(*resStream);
}

void serverHTTP::SetReqRespStream(Reader& reader, Writer& writer) {
  reqStream = &reader;
  resStream = &writer;
  // The buffer wraps the previous reader, so it must go, with any bytes left in it, when the
  // stream changes.
  buffered_.reset();
}

void serverHTTP::RegisterRoutes(std::vector<Route> routes) {
  if (!muxRouter) {
    muxRouter = std::make_unique<PathRouter>();
    routeMap.clear();
  }
  for (Route& route : routes) {
    muxRouter->Add(route.Path);
    // Add numbers paths in registration order, so pushing in the same loop keeps routeMap[i] the
    // route for router index i.
    routeMap.push_back(std::move(route));
  }
}

Result<Request> serverHTTP::ReceiveRequest() {
  Reader* source = reqStream;
  if (dynamic_cast<BufferedReader*>(reqStream) == nullptr) {
    // Keep one buffer per stream so bytes read past this request are not lost.
    if (!buffered_) buffered_ = std::make_unique<BufferedReader>(*reqStream);
    source = buffered_.get();
  }
  auto request = ReadRequest(*source, headRead_);
  if (!request) return request;
  if (muxRouter) {
    auto path = DecodedTargetPath(request->Path);
    if (!path) return Fail(path.error());
    if (auto match = muxRouter->Find(*path)) {
      request->Route = routeMap[match->index];
      request->PathParams = std::move(match->variables);
    }
  }
  return request;
}

Status serverHTTP::SendResponse(Response& response) {
  return responseSerializeRaw(response, *resStream);
}

}  // namespace quillon::protocol
