#include "velmora/views/group.hpp"

#include <bit>
#include <cmath>
#include <unordered_map>

#include "velmora/base/arith.hpp"

namespace velmora {

namespace {

// Rates within 1e-9 of the larger magnitude are one rate: they differ only by the rounding of
// samples_per_record / record_duration. fmax takes the other magnitude when one is NaN, and a
// NaN difference compares false, so it never splits a group.
bool same_rate(double a, double b) {
    return !(std::fabs(a - b) > 1e-9 * std::fmax(std::fabs(a), std::fabs(b)));
}

}  // namespace

Result<SignalGroup> SignalGroup::from_indices(const MappedFile& file,
                                              std::span<const std::size_t> indices) {
    if (indices.empty())
        return fail(
            err::InvalidArgument{"indices", "signal group must contain at least one index"});
    const EdfHeader& h = file.header();
    for (std::size_t i : indices)
        if (i >= h.num_signals || i >= h.signals.size())
            return fail(err::SignalOutOfRange{i, h.num_signals});

    const std::uint64_t records = h.record_count();
    const double duration = h.record_duration;
    const SignalHeader& first = h.signals[indices[0]];
    const std::uint64_t s0 = first.samples_per_record;
    const double r0 = first.sample_rate(duration);

    SignalGroup g;
    g.min_samples = g.max_samples = saturating_mul(s0, records);
    bool uniform = true;
    for (std::size_t i : indices.subspan(1)) {
        const SignalHeader& s = h.signals[i];
        const std::uint64_t total = saturating_mul(s.samples_per_record, records);
        g.min_samples = std::min(g.min_samples, total);
        g.max_samples = std::max(g.max_samples, total);
        // With a zero duration every rate is 0: the group stays uniform.
        if (duration != 0 && !same_rate(s.sample_rate(duration), r0)) uniform = false;
    }
    g.kind = uniform ? SignalGroupKind::Rectangular : SignalGroupKind::Open;
    if (uniform) {
        g.sample_rate = r0;
        g.samples_per_record = s0;
    }
    g.indices.assign(indices.begin(), indices.end());
    g.is_singleton = indices.size() == 1;
    return g;
}

std::vector<SignalGroup> signal_groups(const MappedFile& file) {
    const EdfHeader& h = file.header();
    // Lists in order of first appearance; the map only finds a rate's list, so hash order never
    // shows in the result.
    std::vector<std::vector<std::size_t>> lists;
    std::unordered_map<std::uint64_t, std::size_t> where;
    for (std::size_t i = 0; i < h.signals.size(); ++i) {
        if (h.signals[i].is_annotation) continue;
        const auto key = std::bit_cast<std::uint64_t>(h.signals[i].sample_rate(h.record_duration));
        auto [at, fresh] = where.try_emplace(key, lists.size());
        if (fresh) lists.emplace_back();
        lists[at->second].push_back(i);
    }
    std::vector<SignalGroup> groups;
    groups.reserve(lists.size());
    for (const auto& list : lists) {
        Result<SignalGroup> g = SignalGroup::from_indices(file, list);
        if (!g) throw InternalError("ordinary indices are valid");
        g->covers_all_ordinary = lists.size() == 1;
        groups.push_back(std::move(*g));
    }
    return groups;
}

}  // namespace velmora
