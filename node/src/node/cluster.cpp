/*
 * Makes a default Cluster with only its bind address filled in.
 */
#include "tavox/node/node/cluster.hpp"

namespace tavox::node::node {

Cluster Cluster::at(std::string bind) {
    Cluster c;
    c.bind = std::move(bind);
    return c;
}

}  // namespace tavox::node::node
