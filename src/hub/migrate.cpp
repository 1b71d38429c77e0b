#include "hub/migrate.hpp"

#include "hub/pg.hpp"
#include "hub/pg_meta.hpp"
#include "hub/sqlite_meta.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

namespace {

// Copies one blob, a piece at a time, checking its bytes against its name.
Result<std::uint64_t> copyBlob(const BlobStore& from, BlobStore& to, std::string_view hash, std::string& buf) {
  auto blob = from.openBlob(hash);
  if (!blob) return fail(blob.error());
  auto up = to.beginUpload(hash);
  if (!up) return fail(up.error());
  for (std::uint64_t done = 0; done < (*blob)->size();) {
    auto n = (*blob)->read(done, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return failf("blob {}: short read", hash);
    if (auto r = (*up)->write(std::string_view(buf.data(), *n)); !r) return fail(r.error());
    done += *n;
  }
  if ((*up)->hash() != hash) return failf("blob {} is damaged: its bytes hash to {}", hash, (*up)->hash());
  if (auto r = to.finishUpload(hash, **up); !r) return fail(r.error());
  if (auto r = to.makeDurable({hash}); !r) return fail(r.error());
  return (*up)->size();
}

}  // namespace

Result<MigrateReport> migrate(const StoreSettings& fromSettings, const StoreSettings& toSettings) {
  if (!fromSettings.url.empty() || toSettings.url.empty())
    return failf("migrate copies an embedded hub into PostgreSQL");
  auto from = openStore(fromSettings);
  if (!from) return fail(from.error());
  // The rows are copied as they are, between these two backends.
  auto& rows = dynamic_cast<SqliteMeta&>((*from)->meta());
  // The blobs a share names must be readable to its members after the
  // move, as a serving hub would make sure at its start.
  if (auto r = rows.scopeExistingBlobs((*from)->blobs()); !r) return fail(r.error());

  auto to = openStore(toSettings);
  if (!to) return fail(to.error());
  auto& target = dynamic_cast<PgMeta&>((*to)->meta());
  auto empty = target.empty();
  if (!empty) return fail(empty.error());
  bool blobsEmpty = true;
  auto listed = (*to)->blobs().forEach([&](std::string_view) -> Result<void> {
    blobsEmpty = false;
    return fail(Error("stop at the first"));
  });
  if (!listed && blobsEmpty) return fail(listed.error());
  const std::string& url = toSettings.url;
  if (!*empty) return failf("{} already holds a hub: migrate copies only into an empty one", pg::describe(url));
  if (!blobsEmpty)
    return failf("{} already holds blobs: migrate copies only into an empty one",
                 toSettings.blobDir.empty() ? pg::describe(url) : toSettings.blobDir.string());

  MigrateReport report;
  // Blobs first: a head is copied only once what it names is there.
  std::string buf(1u << 20, '\0');
  auto copied = (*from)->blobs().forEach([&](std::string_view hash) -> Result<void> {
    auto n = copyBlob((*from)->blobs(), (*to)->blobs(), hash, buf);
    if (!n) return fail(n.error());
    ++report.blobs;
    report.bytes += static_cast<std::int64_t>(*n);
    return {};
  });
  if (!copied) return fail(wrapf(copied.error(), "copy blobs"));
  auto copiedRows = target.importRows([&](const RowSink& sink) {
    return rows.exportRows([&](const MetaTable& t, const std::vector<MetaValue>& row) {
      ++report.rows[t.name];
      return sink(t, row);
    });
  });
  if (!copiedRows) return fail(wrapf(copiedRows.error(), "copy metadata"));
  return report;
}

}  // namespace varnix::hub
