#include "core/tests/support/library.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/database.hpp"
#include "core/storage.hpp"

namespace kestrove::testing {

namespace fs = std::filesystem;

namespace {

template <class T>
T must(Result<T> result, const char* what) {
    if (!result) {
        throw std::runtime_error(std::string(what) + ": " + result.error().user_text());
    }
    return std::move(*result);
}

void must(const Status& status, const char* what) {
    if (!status) {
        throw std::runtime_error(std::string(what) + ": " + status.error().user_text());
    }
}

}  // namespace

Engine open_engine(const fs::path& data_dir) { return must(Engine::open(data_dir), "open library"); }

TestLibrary::TestLibrary() { engine_.emplace(open_engine(dir_ / "data")); }

Status TestLibrary::reopen() {
    engine_.reset();
    auto opened = Engine::open(dir_ / "data");
    if (!opened) {
        return fail(opened.error());
    }
    engine_.emplace(std::move(*opened));
    return {};
}

Game TestLibrary::put_game(std::string name, const fs::path& folder, std::string retention) {
    Game game;
    game.id = must(new_id(), "new id");
    game.name = std::move(name);
    game.path = folder.string();
    game.retention = std::move(retention);
    must(database::game(engine_->db(), game), "write game");
    return game;
}

void TestLibrary::put_snapshot(const Snapshot& snapshot) {
    must(database::snapshot(engine_->db(), snapshot), "write snapshot");
}

SaveFile TestLibrary::put_blob(std::string path, std::string_view content) {
    fs::path source = dir_ / ("blob-source-" + std::to_string(blobs_++));
    write_file(source, content);
    std::string hash = must(storage::hash_file(source), "hash");
    must(storage::store(engine_->data_dir(), source, hash, content.size(), 3), "store blob");
    fs::remove(source);
    return SaveFile{std::move(path), std::move(hash), content.size(), "2024-01-01T00:00:00+00:00"};
}

void TestLibrary::put_settings(const Settings& settings) {
    must(database::write_settings(engine_->db(), settings), "write settings");
}

void TestLibrary::fill_store(std::uint64_t filler_bytes, std::uint64_t limit_gb) {
    const fs::path filler = data_dir() / "blobs" / "filler";
    write_file(filler, "");
    fs::resize_file(filler, filler_bytes);
    Settings settings;
    settings.storage_limit_gb = limit_gb;
    put_settings(settings);
}

std::vector<Snapshot> TestLibrary::snapshots_of(std::string_view game_id) {
    std::vector<Snapshot> out;
    for (auto& s : must(engine_->snapshots(), "snapshots")) {
        if (s.game_id == game_id) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

Game TestLibrary::game(std::string_view id) { return must(engine_->game(id), "game"); }

Snapshot make_snapshot(std::string game_id, std::string created_at, std::vector<SaveFile> files) {
    Snapshot s;
    s.id = must(new_id(), "new id");
    s.game_id = std::move(game_id);
    s.created_at = std::move(created_at);
    s.kind = "automatic";
    for (const auto& f : files) {
        s.size += f.size;
    }
    s.changed = files.size();
    s.files = std::move(files);
    return s;
}

Status grow_history(Engine& engine, const Snapshot& newest, std::size_t count,
                    const std::function<void(Snapshot&, std::size_t)>& stamp) {
    std::size_t have = 0;
    if (auto counted = engine.each_snapshot([&](Snapshot&) -> Status {
            ++have;
            return {};
        });
        !counted) {
        return counted;
    }
    auto transaction = database::Transaction::begin(engine.db());
    if (!transaction) return fail(transaction.error());
    for (std::size_t n = have; n < count; ++n) {
        Snapshot s = newest;
        auto id = new_id();
        if (!id) return fail(id.error());
        s.id = std::move(*id);
        stamp(s, n);
        s.changed = 0;
        for (std::size_t k = n % 50; k < s.files.size(); k += 997) {
            s.files[k].hash.replace(0, 8, "00000000");
            s.files[k].modified = s.created_at;
            ++s.changed;
        }
        if (auto written = database::snapshot(engine.db(), s); !written) return written;
    }
    return transaction->commit();
}

}  // namespace kestrove::testing
