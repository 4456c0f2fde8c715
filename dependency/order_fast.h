#pragma once

// Linear-time stand-ins for the matrix sort and walk of Graph. The manager's
// orders run over every installed package (each install asks for a cycle, the
// boot start orders all of them), where the matrix costs cubic time. Each
// function gives exactly what Graph gives on the same vertices and edges, so
// callers can swap one for the other.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TAVOPackageTool {
namespace Order {

// Vertices are labels by index; an edge is (start, end). Duplicate edges and
// self edges are allowed, as in the matrix.
struct Digraph {
    std::vector<std::string> labels;
    std::vector<std::pair<uint64_t, uint64_t>> edges;
};

// As Graph::topologicalSort: result has one entry per vertex, filled from its
// end, the lowest index without successors first; false on a cycle, with the
// positions not reached left empty.
bool topologicalSort(const Digraph &g, std::vector<std::string> &result);

// As Graph::visit(start) on a fresh graph: post-order walk, successors in
// increasing index order.
void visit(const Digraph &g, uint64_t start, std::vector<std::string> &result);

}  // namespace Order
}  // namespace TAVOPackageTool
