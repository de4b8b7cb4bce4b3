/*
 * Answers context queries from a project's brain and, when one is opened, the per-user brain.
 * Opening loads the project, then the user brain, and joins both into a session whose root is a
 * canonical path. A query becomes a request, its zero thresholds are filled from the
 * configuration, an embedder is chosen, and retrieval runs over the session's connections. The
 * free functions open a session for a single retrieval and close it again; the benchmark one also
 * derives a slug and query first and shapes the result afterwards.
 */
#include "brain/session.h"

#include <system_error>

#include "brain/project.h"
#include "brain/schema.h"
#include "brain/user_brain.h"
#include "embed/providers.h"
#include "core/util/text.h"
#include "retrieval/retrieve.h"

namespace morvane::brain {

BrainSession BrainSession::open_readonly(const std::filesystem::path& start) {
  // A session opened here serves one retrieval.
  ProjectHandle project = load_project_readonly(start, ConnectionUse::OneRequest);
  // Reads the switch from project.config, so it has to run before the return below moves that
  // configuration away.
  std::optional<Connection> user =
      open_user_brain_readonly_for_config(project.config.morvane.use_user_brain, ConnectionUse::OneRequest);
  return from_parts(std::move(project.paths), std::move(project.config), std::move(project.conn), std::move(user));
}

BrainSession BrainSession::from_parts(core::ProjectPaths paths, core::ProjectConfig config, Connection conn,
                                      std::optional<Connection> user_conn) {
  std::error_code ec;
  // Resolves symbolic links and needs the directory to exist; the error_code form lets a failure
  // leave as morvane::Error instead of a filesystem exception.
  const std::filesystem::path root = std::filesystem::canonical(paths.root, ec);
  if (ec) throw morvane::Error(ec.message());
  std::string root_text = core::display_path(root);
  return BrainSession{std::move(paths), std::move(config), std::move(root_text), std::move(conn),
                      std::move(user_conn)};
}

retrieval::ContextRequest complete_request(const core::ProjectConfig& config, retrieval::ContextRequest request) {
  const core::BrokerSection& broker = config.broker;
  // Zero means unset, so a caller cannot ask for no threshold when the configuration has one: with
  // 0.2 configured, a request of 0.0 becomes 0.2, while 0.1 stays 0.1.
  if (request.min_lexical_coverage == 0.0f) request.min_lexical_coverage = broker.min_lexical_coverage;
  if (request.min_semantic_score == 0.0f) {
    // A configured 0 is a real choice and leaves the threshold at 0; a negative value selects the
    // automatic one, so -1 with an id beginning "bge" gives 0.35.
    if (broker.min_semantic_score >= 0.0f) {
      request.min_semantic_score = broker.min_semantic_score;
    } else {
      const std::string_view id = embed::resolve_embedder_id(config.embedder.model);
      request.min_semantic_score = id.substr(0, 3) == "bge" ? BGE_MIN_SEMANTIC_SCORE : 0.0f;
    }
  }
  return request;
}

retrieval::ContextBundle BrainSession::retrieve_context(std::string_view stage, std::string_view query,
                                                        std::uint32_t budget_tokens) {
  retrieval::ContextRequest request;
  request.stage = std::string(stage);
  request.query = std::string(query);
  request.budget_tokens = budget_tokens;
  return retrieve_context_with_request(std::move(request));
}

retrieval::ContextBundle BrainSession::retrieve_context_with_request(retrieval::ContextRequest request) {
  request = complete_request(config, std::move(request));
  std::vector<Connection*> extra;
  // Points into this session, which must therefore stay in place until retrieval returns.
  if (user_conn) extra.push_back(&*user_conn);
  const std::shared_ptr<embed::Embedder> embedder = embed::embedder_enabled_for_config(config.embedder.enabled)
                                                        ? embed::open_default_embedder()
                                                        : embed::noop_embedder();
  return retrieval::retrieve_context_with_embedder(conn, repo_root, config.broker.weights, std::move(request),
                                                   extra, *embedder);
}

retrieval::ContextBundle retrieve_context_readonly_with_request(const std::filesystem::path& start,
                                                                retrieval::ContextRequest request) {
  BrainSession session = BrainSession::open_readonly(start);
  return session.retrieve_context_with_request(std::move(request));
}

retrieval::BenchmarkBrainContext retrieve_benchmark_context_readonly_with_ambient(
    const std::filesystem::path& start, const retrieval::BenchmarkContextInputs& inputs, std::string_view stage,
    std::uint32_t budget_tokens, const std::optional<std::string>& ambient_suffix) {
  std::optional<std::string> slug;
  if (inputs.task_id) slug = retrieval::normalize_task_slug(*inputs.task_id);
  // The slug may still be empty after this fallback; it is passed on in that state.
  if (!slug) slug = retrieval::normalize_task_slug(inputs.task);
  std::string query = retrieval::benchmark_query(inputs.task, inputs.dataset, slug, inputs.warm_policy);
  // The suffix carries its own separator.
  if (ambient_suffix && !util::is_blank(*ambient_suffix)) query += *ambient_suffix;
  // Declared outside the block so the bundle outlives the session, whose connections close before
  // the context is built.
  retrieval::ContextBundle bundle;
  {
    BrainSession session = BrainSession::open_readonly(start);
    bundle = session.retrieve_context(stage, query, budget_tokens);
  }
  return retrieval::build_benchmark_context(std::move(bundle), inputs.task, inputs.dataset, query, slug,
                                            inputs.warm_policy, inputs.require_benchmark_memory,
                                            inputs.max_capsules);
}

}  // namespace morvane::brain
