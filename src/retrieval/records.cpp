/*
 * Builds the JSON form of capsules from the inside out: a list calls capsule_to_json for each
 * capsule, which in turn calls provenance_to_json for each source. The functions read their
 * arguments, keep no state and return new values.
 */
#include "retrieval/records.h"

namespace morvane::retrieval {

util::Json provenance_to_json(const ProvenanceRef& provenance) {
  util::Json j = util::Json::object();
  j["excerpt"] = provenance.excerpt;
  j["id"] = provenance.id;
  j["source"] = provenance.source;
  return j;
}

util::Json capsule_to_json(const ContextCapsule& capsule) {
  // Built in full before the object, then moved into it, so the provenance array is not copied a
  // second time.
  util::Json provenance = util::Json::array();
  for (const ProvenanceRef& p : capsule.provenance) provenance.push_back(provenance_to_json(p));
  // Floats are widened to double so the text shows the stored value exactly
  // (0.9f prints as 0.8999999761581421); the writer turns non-finite into null.
  util::Json j = util::Json::object();
  j["confidence"] = static_cast<double>(capsule.confidence);
  j["expansion_handle"] = capsule.expansion_handle;
  j["freshness"] = static_cast<double>(capsule.freshness);
  j["id"] = capsule.id;
  j["kind"] = capsule.kind;
  j["provenance"] = std::move(provenance);
  j["relevance"] = static_cast<double>(capsule.relevance);
  j["scope_weight"] = static_cast<double>(capsule.scope_weight);
  j["score"] = static_cast<double>(capsule.score);
  j["summary"] = capsule.summary;
  j["token_estimate"] = capsule.token_estimate;
  return j;
}

util::Json capsules_to_json(const std::vector<ContextCapsule>& capsules) {
  // Starting from an explicit array makes an empty list come out as an empty array rather than
  // null.
  util::Json out = util::Json::array();
  for (const ContextCapsule& c : capsules) out.push_back(capsule_to_json(c));
  return out;
}

}  // namespace morvane::retrieval
