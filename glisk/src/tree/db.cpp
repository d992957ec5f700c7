// Opening a database: the context (page cache and periodic flusher), the catalogue of
// named trees loaded from META, opening, creating and dropping trees, and the whole-
// database export and import.
#include "core/concurrency.h"
#include "core/logging.h"
#include "log/cache_log.h"
#include "tree/internal.h"

namespace glisk {

namespace detail {

// Builds a fresh record on each call and does not enter it in the catalogue; that is left to the
// caller. Two records for one name would each carry their own copy of the root, so callers keep to
// one per name.
Result<std::shared_ptr<TreeRecord>> open_or_create_tree(const Context& ctx, IVec name, const Guard& g) {
  GLISK_TRY_ASSIGN(PageId root, meta::open_tree(*ctx->pc, name.as_ref(), g));
  return std::make_shared<TreeRecord>(std::move(name), ctx, root);
}

namespace {
Result<Context> start_context(RunningConfig config) {
  GLISK_TRACE("glisk::context", "starting context");
  CacheLogStarter starter;
  GLISK_TRY_ASSIGN(std::shared_ptr<PageCache> pc, PageCache::start(config, starter));
  // The configuration is moved only here, after the page cache was started from it.
  return std::make_shared<ContextInner>(std::move(config), std::move(pc));
}

// Frees every page of a dropped tree, level by level (best effort: a failure leaves pages behind).
Result<void> free_pages(PageCache& pc, PageId root, const Guard& g) {
  std::optional<PageId> start = root;
  while (start) {
    std::optional<PageId> first_child;
    std::optional<PageId> cursor = start;
    while (cursor) {
      // Walks one level through the `next` links. For a root R with children A and B, the first
      // pass frees R and notes A, the second frees A and then B, and the walk ends when a level
      // yields no child.
      GLISK_TRY_ASSIGN(std::optional<NodeView> nv, pc.get(*cursor, g));
      if (!nv) break;
      const Node& n = nv->node();
      if (!first_child && n.data.is_index() && !n.data.pointers.empty()) first_child = n.data.pointers[0];
      // Both the first child and the right sibling are copied out before the page is freed, since
      // they are the only way on from it.
      std::optional<PageId> next = n.next;
      GLISK_TRY(pc.free(*cursor, nv->view, g));
      cursor = next;
    }
    start = first_child;
  }
  return ok();
}
}  // namespace

}  // namespace detail

Result<Db> Db::start(RunningConfig config) {
  GLISK_TRY_ASSIGN(detail::Context ctx, detail::start_context(std::move(config)));
  if (auto every = ctx->config->flush_every_ms) {
    // The same mutex guards the flusher's reset in the context's destructor.
    std::lock_guard lock(ctx->flusher_mu);
    ctx->flusher = std::make_unique<Flusher>("log flusher", ctx->pc, *every);
  }
  auto st = std::make_shared<detail::DbState>();
  st->ctx = ctx;
  Guard g = pin();
  IVec default_name = IVec::from_string(DEFAULT_TREE);
  // Must precede the reading of META below: it puts the default tree's root there on a first
  // start, so the loop finds that name and the catalogue includes it.
  GLISK_TRY_ASSIGN(auto def, detail::open_or_create_tree(ctx, default_name, g));
  std::unique_lock lock(st->mu);
  GLISK_TRY_ASSIGN(PageView meta, ctx->pc->meta_view(g));
  if (!meta->update() || meta->update()->kind() != Update::Kind::Meta) {
    fail(format("called as_meta on {:?}", meta.page()));
  }
  // The default tree has one record, shared by `default_tree` and the catalogue, so a
  // root change through either is seen by both.
  for (const auto& [name, root] : meta->update()->as_meta().inner) {
    Tree t = name == default_name ? detail::make_tree(def)
                                  : detail::make_tree(std::make_shared<detail::TreeRecord>(name, ctx, root));
    if (!st->tenants.emplace(name, t).second) fail("assertion failed: tenants.insert(id, tree).is_none()");
  }
  st->default_tree = detail::make_tree(def);
  return Db(std::move(st));
}

Result<Db> Db::open(const Config& config) { return config.open(&Db::start); }

Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;
Db::Db(const Db&) = default;
Db& Db::operator=(const Db&) = default;
Db::~Db() = default;

Result<Tree> Db::open_tree(BytesView name) const {
  IVec key = name.to_ivec();
  {
    std::shared_lock lock(s_->mu);
    auto it = s_->tenants.find(key);
    if (it != s_->tenants.end()) return it->second;
  }
  Guard g = pin();
  std::unique_lock lock(s_->mu);
  // Looked up again because another thread may have opened the tree between the release of the
  // shared lock and this exclusive one. Without it, the name could get a second record with a
  // separate root.
  auto it = s_->tenants.find(key);
  if (it != s_->tenants.end()) return it->second;
  GLISK_TRY_ASSIGN(auto rec, detail::open_or_create_tree(s_->ctx, key, g));
  Tree t = detail::make_tree(std::move(rec));
  if (!s_->tenants.emplace(key, t).second) fail("assertion failed: tenants.insert(name_ref.into(), tree.clone()).is_none()");
  return t;
}

Result<bool> Db::drop_tree(BytesView name) const {
  IVec key = name.to_ivec();
  if (key == IVec::from_string(DEFAULT_TREE)) return Error::unsupported("cannot remove the default tree");
  Guard g = pin();
  // The shared side of the gate that a transaction holds exclusively, taken before the catalogue
  // lock.
  auto gate = ConcurrencyControl::read();
  std::unique_lock lock(s_->mu);
  auto it = s_->tenants.find(key);
  if (it == s_->tenants.end()) return false;
  detail::TreeRecord& r = *it->second.record();
  PageId root = r.root.load();
  // META is changed first, and only if it still holds the root just read. On either early return
  // the record and the catalogue are untouched.
  GLISK_TRY_ASSIGN(MetaRootOutcome set, s_->ctx->pc->set_meta_root(key.as_ref(), root, std::nullopt, g));
  if (!set.ok) return Error::reportable_bug("the root of a tree changed while it was dropped");
  // Handles still held elsewhere share this record and see the marker. It is stored before the
  // erase, which may release the last handle and with it `r`.
  r.root.store(detail::REMOVED_ROOT);
  s_->tenants.erase(it);
  // An error from here reaches the caller although the tree has already left META and the
  // catalogue.
  GLISK_TRY(detail::free_pages(*s_->ctx->pc, root, g));
  return true;
}

std::vector<IVec> Db::tree_names() const {
  std::shared_lock lock(s_->mu);
  std::vector<IVec> out;
  for (const auto& [name, t] : s_->tenants) out.push_back(name);
  return out;
}

const Tree& Db::default_tree() const { return s_->default_tree; }

Result<std::uint64_t> Db::flush() const { return s_->default_tree.flush(); }

Db::DurablePoint Db::durable_point() const {
  // The two positions are separate reads, the reserved one first, so the log may advance between
  // them.
  const cache::Log& log = s_->ctx->pc->log();
  return DurablePoint{log.highest_reserved_lsn(), log.stable_lsn()};
}

std::filesystem::path Db::path() const { return s_->ctx->config.get_path(); }

// ---- export and import ----

std::vector<ExportRecord> Db::export_all() const {
  // Covers only the creation of the iterators; the pairs are read later, without this lock.
  std::shared_lock lock(s_->mu);
  std::vector<ExportRecord> out;
  for (const auto& [name, tree] : s_->tenants) {
    ExportRecord rec;
    rec.collection_type = {'t', 'r', 'e', 'e'};
    rec.name.assign(name.data(), name.data() + name.size());
    // Shared so that copies of the closure advance one and the same iterator.
    auto it = std::make_shared<Iter>(tree.iter());
    rec.pairs = [it]() -> std::optional<ExportRecord::Pair> {
      auto item = it->next();
      if (!item) return std::nullopt;
      if (!*item) fail("called `Result::unwrap()` on an `Err` value: " + item->error().debug());
      const auto& [k, v] = item->value();
      return ExportRecord::Pair{{k.data(), k.data() + k.size()}, {v.data(), v.data() + v.size()}};
    };
    out.push_back(std::move(rec));
  }
  return out;
}

void Db::import_all(std::vector<ExportRecord> records) const {
  for (auto& rec : records) {
    if (rec.collection_type != std::vector<std::uint8_t>{'t', 'r', 'e', 'e'}) {
      fail(format("unknown collection type {:?}", rec.collection_type));
    }
    auto t = open_tree(rec.name);
    if (!t) fail("failed to open new tree during import");
    // A record without a pair source still opens its tree, but inserts nothing.
    while (rec.pairs) {
      std::optional<ExportRecord::Pair> pair = rec.pairs();
      if (!pair) break;
      // Tested before `back()`, which is undefined on an empty vector.
      if (pair->empty()) fail("failed to get value from tree export");
      const auto& value = pair->back();
      if (pair->size() < 2) fail("failed to get key from tree export");
      // Counted from the end: [k, v] gives key k and value v, and in a longer entry the leading
      // elements are ignored.
      const auto& key = (*pair)[pair->size() - 2];
      auto old = t->insert(key, value);
      if (!old) fail("failed to insert value during tree import");
      // A previous value means the key was already present, in the tree or earlier in the same
      // record. The insert has been made by then, and so have those before it.
      if (*old) fail("import is overwriting existing data");
    }
  }
}

}  // namespace glisk
