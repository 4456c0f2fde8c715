#include "tavopkg/graph.h"

#include "util/barrier.h"

static const char kLogSource[] = "pkgdependence";

namespace TAVOPackageTool {

static const uint64_t kNoVertex = ~static_cast<uint64_t>(0);

Graph::Graph(uint64_t maxVertices_)
    : maxVertices(maxVertices_),
      nVerts(0),
      vertexList(new std::string[maxVertices_]),
      adjMat(new std::unique_ptr<uint64_t[]>[maxVertices_]),
      visited(new bool[maxVertices_]()) {
    for (uint64_t i = 0; i < maxVertices; ++i) {
        // Zeroed rows mean no edges; memory grows with the square of maxVertices, 8 MB for 1000.
        adjMat[i].reset(new uint64_t[maxVertices]());
    }
}

Graph::~Graph() = default;

uint64_t Graph::addVertex(const std::string &label) try {
    vertexList[nVerts] = label;
    return nVerts++;
} catch (...) {
    return PKG_ESCAPED(kNoVertex);
}

void Graph::addEdge(uint64_t start, uint64_t end) try { adjMat[start][end] = 1; } catch (...) {
    PKG_ESCAPED_VOID();
}

void Graph::deleteVertex(uint64_t index) try {
    const uint64_t n = nVerts;
    if (n == 0) {
        return;
    }
    if (index < n - 1) {
        for (uint64_t i = index; i < n - 1; ++i) {
            vertexList[i] = vertexList[i + 1];
        }
        vertexList[n - 1].clear();
        for (uint64_t row = index; row < n - 1; ++row) {
            moveRowUp(row, n);
        }
        for (uint64_t col = index; col < n - 1; ++col) {
            moveColLeft(col, n - 1);
        }
    }
    nVerts = n - 1;
} catch (...) {
    PKG_ESCAPED_VOID();
}

void Graph::moveRowUp(uint64_t row, uint64_t length) try {
    for (uint64_t col = 0; col < length; ++col) {
        adjMat[row][col] = adjMat[row + 1][col];
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

void Graph::moveColLeft(uint64_t col, uint64_t length) try {
    for (uint64_t row = 0; row < length; ++row) {
        adjMat[row][col] = adjMat[row][col + 1];
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

uint64_t Graph::noSuccessors() try {
    for (uint64_t row = 0; row < nVerts; ++row) {
        bool hasEdge = false;
        for (uint64_t col = 0; col < nVerts; ++col) {
            if (adjMat[row][col] != 0) {
                hasEdge = true;
                break;
            }
        }
        if (!hasEdge) {
            return row;
        }
    }
    return kNoVertex;
} catch (...) {
    return PKG_ESCAPED(kNoVertex);
}

bool Graph::topologicalSort() try {
    sortedResult.clear();
    sortedResult.resize(nVerts);
    if (nVerts == 0) {
        return true;
    }
    for (;;) {
        const uint64_t v = noSuccessors();
        if (v == kNoVertex) {
            return false;
        }
        sortedResult[nVerts - 1] = vertexList[v];
        deleteVertex(v);
        if (nVerts == 0) {
            return true;
        }
    }
} catch (...) {
    return PKG_ESCAPED(false);
}

void Graph::DFS(uint64_t v) try {
    if (visited[v]) {
        return;
    }
    visited[v] = true;
    for (uint64_t j = 0; j < maxVertices; ++j) {
        if (adjMat[v][j] != 0) {
            DFS(j);
        }
    }
    sortedResult.push_back(vertexList[v]);
} catch (...) {
    PKG_ESCAPED_VOID();
}

void Graph::visit(uint64_t v) try {
    sortedResult.clear();
    DFS(v);
} catch (...) {
    PKG_ESCAPED_VOID();
}

std::vector<std::string> &Graph::getResult() try { return sortedResult; } catch (...) {
    PKG_ESCAPED_VOID();
    return sortedResult;
}

}  // namespace TAVOPackageTool
