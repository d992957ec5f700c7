/*
 * Implements the repository operations that are composed of other repository calls, and the stream
 * over all stored hashes. The alias lookups chain two reads, alias to hash and hash to its data,
 * inside a trace span. The stream's producer loops over hash_page, which turns a slug back into a
 * position for hashes_ordered, so paging continues through the slug alone.
 */
#include "repo/repo.h"

#include "rivlet/from_fn.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::repo {

RepoFuture<HashPage> HashRepo::hash_page(std::optional<std::string> slug,
                                         std::size_t limit) const {
  // Stays empty without a slug, with one that does not decode, or when the hash is not stored;
  // hashes_ordered then starts at the newest hash.
  std::optional<OrderedHash> bound_hash;
  if (slug) {
    if (std::optional<Hash> hash = Hash::from_slug(*slug)) {
      VEX_CO_TRY_ASSIGN(bound_hash, co_await bound(*hash));
    }
  }
  co_return co_await hashes_ordered(std::move(bound_hash), limit);
}

RepoFuture<Created<HashAlreadyExists>> HashRepo::create_hash(Hash hash,
                                                             Identifier identifier) const {
  // The clock is read when the result is first awaited, not when create_hash is called, because
  // asio awaitables start suspended.
  co_return co_await create_hash_with_timestamp(std::move(hash), std::move(identifier),
                                                DateTime::now_utc());
}

RepoFuture<void> AliasAccessRepo::accessed_alias(Alias alias) const {
  co_return co_await set_accessed_alias(std::move(alias), DateTime::now_utc());
}

RepoFuture<void> VariantAccessRepo::accessed_variant(Hash hash, VariantPath variant) const {
  co_return co_await set_accessed_variant(std::move(hash), std::move(variant),
                                          DateTime::now_utc());
}

namespace {

RepoFuture<std::optional<Identifier>> identifier_from_alias_body(const FullRepo& repo,
                                                                 Alias alias) {
  std::optional<Hash> hash;
  VEX_CO_TRY_ASSIGN(hash, co_await repo.hash(std::move(alias)));
  // An unknown alias ends here without a second read and gives the same none as a hash with no
  // identifier.
  if (!hash) co_return std::optional<Identifier>();
  co_return co_await repo.identifier(std::move(*hash));
}

RepoFuture<std::vector<Alias>> aliases_from_alias_body(const FullRepo& repo, Alias alias) {
  std::optional<Hash> hash;
  VEX_CO_TRY_ASSIGN(hash, co_await repo.hash(std::move(alias)));
  if (!hash) co_return std::vector<Alias>();
  co_return co_await repo.aliases_for_hash(std::move(*hash));
}

}  // namespace

RepoFuture<void> FullRepo::flush() const { co_return RepoResult<void>{}; }

RepoFuture<VariantRecord> FullRepo::variant_record(Alias alias, VariantPath) const {
  VariantRecord out;
  VEX_CO_TRY_ASSIGN(out.hash, co_await hash(std::move(alias)));
  // variant_read is still false, so the empty identifier means "not looked up", not "absent".
  co_return out;
}

RepoFuture<std::optional<Identifier>> FullRepo::identifier_from_alias(Alias alias) const {
  // log_form() has to run before the alias is moved into the body below.
  trace::Span span = VEX_SPAN(trace::Level::Info, "vexilo::repo", "identifier_from_alias",
                              {"alias", alias.log_form()});
  co_return co_await trace::instrument(std::move(span),
                                       identifier_from_alias_body(*this, std::move(alias)));
}

RepoFuture<std::vector<Alias>> FullRepo::aliases_from_alias(Alias alias) const {
  trace::Span span = VEX_SPAN(trace::Level::Info, "vexilo::repo", "aliases_from_alias",
                              {"alias", alias.log_form()});
  co_return co_await trace::instrument(std::move(span),
                                       aliases_from_alias_body(*this, std::move(alias)));
}

namespace detail {

// The producer of the all-hashes stream (a named type, so the stream's frames have linkage).
struct HashesProducer {
  using Item = Result<Hash, RepoError>;
  ArcRepo repo;

  boost::asio::awaitable<void> operator()(rivlet::Yielder<Item>& y) const {
    std::optional<std::string> slug;
    for (;;) {
      RepoResult<HashPage> page = co_await repo->hash_page(slug, kHashesPageSize);
      if (!page) {
        co_await y.yield_(Item(Err(std::move(page).error())));
        co_return;
      }
      // Taken before the loop moves the hashes out of the page. It names the first hash of the
      // following page: 250 stored hashes come as 100, 100 and 50, and the third page, having no
      // next slug, ends the stream.
      slug = page->next_slug();
      for (Hash& hash : page->hashes) co_await y.yield_(Item(std::move(hash)));
      if (!slug) co_return;
    }
  }
};

}  // namespace detail

RepoStream<Hash> hashes(ArcRepo repo) {
  return rivlet::from_fn<detail::HashesProducer::Item>(detail::HashesProducer{std::move(repo)});
}

}  // namespace vex::repo
