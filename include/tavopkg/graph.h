#pragma once

// Directed graph over an adjacency matrix, with a topological sort by repeated
// removal of vertices without successors and a depth-first walk.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

class TAVOPKG_API Graph {
  public:
    // Allocates labels, matrix and flags for maxVertices vertices, all empty.
    explicit Graph(uint64_t maxVertices);
    // Frees everything.
    ~Graph();
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    // Stores label at index nVerts and returns that index.
    uint64_t addVertex(const std::string &label);
    // Marks an edge from start to end.
    void addEdge(uint64_t start, uint64_t end);
    // Removes a vertex; later vertices move down one index, keeping their order.
    void deleteVertex(uint64_t index);
    // Copies entries 0 to length - 1 of matrix row row + 1 into row row.
    void moveRowUp(uint64_t row, uint64_t length);
    // In rows 0 to length - 1, copies column col + 1 into column col.
    void moveColLeft(uint64_t col, uint64_t length);
    // Lowest present vertex without an outgoing edge; all bits set when none.
    uint64_t noSuccessors();
    // Fills the result from its end; false when a cycle stops it. Consumes the graph.
    bool topologicalSort();
    // Depth-first walk from v, appending each vertex after all it reaches.
    void DFS(uint64_t v);
    // Empties the result, then walks from v.
    void visit(uint64_t v);
    // Result of the last topologicalSort or visit.
    std::vector<std::string> &getResult();

  private:
    uint64_t maxVertices;
    uint64_t nVerts;
    std::unique_ptr<std::string[]> vertexList;
    std::unique_ptr<std::unique_ptr<uint64_t[]>[]> adjMat;
    std::vector<std::string> sortedResult;
    std::unique_ptr<bool[]> visited;
};

}  // namespace TAVOPackageTool
