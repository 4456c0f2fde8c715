#include "dependency/order_fast.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace TAVOPackageTool {
namespace Order {

// Successor lists sorted and without duplicates: a matrix entry is a flag, and
// the walk scans columns in increasing order.
static std::vector<std::vector<uint64_t>> successorLists(const Digraph &g) {
    std::vector<std::vector<uint64_t>> succ(g.labels.size());
    for (const auto &e : g.edges) {
        succ[e.first].push_back(e.second);
    }
    for (auto &s : succ) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    return succ;
}

bool topologicalSort(const Digraph &g, std::vector<std::string> &result) {
    const uint64_t n = g.labels.size();
    result.assign(n, std::string());
    if (n == 0) {
        return true;
    }
    const auto succ = successorLists(g);
    std::vector<std::vector<uint64_t>> pred(n);
    std::vector<uint64_t> outDegree(n);
    for (uint64_t v = 0; v < n; ++v) {
        outDegree[v] = succ[v].size();
        for (uint64_t w : succ[v]) {
            pred[w].push_back(v);
        }
    }
    // Removing a vertex keeps the others in their relative order, so the
    // matrix's "lowest current index" is the lowest original index.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> ready;
    for (uint64_t v = 0; v < n; ++v) {
        if (outDegree[v] == 0) {
            ready.push(v);
        }
    }
    uint64_t remaining = n;
    while (!ready.empty()) {
        const uint64_t v = ready.top();
        ready.pop();
        result[--remaining] = g.labels[v];
        for (uint64_t p : pred[v]) {
            if (--outDegree[p] == 0) {
                ready.push(p);
            }
        }
    }
    return remaining == 0;
}

void visit(const Digraph &g, uint64_t start, std::vector<std::string> &result) {
    result.clear();
    const uint64_t n = g.labels.size();
    if (start >= n) {
        return;
    }
    const auto succ = successorLists(g);
    std::vector<bool> visited(n, false);
    // Explicit stack: a long dependency chain must not exhaust the call stack.
    std::vector<std::pair<uint64_t, size_t>> stack;
    visited[start] = true;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
        auto &top = stack.back();
        const uint64_t v = top.first;
        if (top.second < succ[v].size()) {
            const uint64_t w = succ[v][top.second++];
            if (!visited[w]) {
                visited[w] = true;
                stack.emplace_back(w, 0);
            }
        } else {
            result.push_back(g.labels[v]);
            stack.pop_back();
        }
    }
}

}  // namespace Order
}  // namespace TAVOPackageTool
