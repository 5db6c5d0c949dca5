// Names for the self-test of symbols.py: every external symbol whose name
// holds "planted" must be reported, every other one accepted.
#include <string>
#include <vector>

// Accepted: the prefix, the namespace (nested too), members of an ovik_
// record, locals of an ovik_ function, the standard library's templates.
int ovik_fixture_table[2];
void ovik_fixture_function(int) {}
namespace ovik {
int fixture_table[2];
int fixture_function(const char *s) { return s[0]; }
template <int N> int fixture_template() { return N; }
template int fixture_template<16>();
namespace spu {
void fixture_nested() {}
} // namespace spu
} // namespace ovik
struct ovik_fixture_record {
    static int count;
    int get() const;
};
int ovik_fixture_record::count;
int ovik_fixture_record::get() const { return count; }
inline int &ovik_fixture_local()
{
    static int n;
    return n;
}
int ovik_fixture_use_local() { return ++ovik_fixture_local(); }
size_t ovik_fixture_strings(std::vector<std::string> &v)
{
    v.emplace_back("x");
    return v.size();
}

// Reported: plain names, other namespaces, near misses of the prefix and the
// namespace, records without the prefix.
int planted_table[2];
extern "C" void planted_c_function() {}
void planted_function(int) {}
namespace spu {
void planted_in_other_namespace() {}
} // namespace spu
namespace ovikx {
int planted_near_namespace;
} // namespace ovikx
int ovikplanted_without_underscore;
struct planted_record {
    static int count;
};
int planted_record::count;
