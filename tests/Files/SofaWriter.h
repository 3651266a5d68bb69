#pragma once

// Writes netCDF-4 files through the library's C API: any set of dimensions, variables and
// text attributes, so that a test can build a valid SOFA file of each convention and then break
// one thing in it.

#include <netcdf.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace PMTest
{
struct NcVariable
{
    std::string name;
    std::vector<std::string> dims;
    std::vector<double> values;  // row-major over dims
    std::vector<std::pair<std::string, std::string>> attributes;
    nc_type type = NC_DOUBLE;
};

struct NcFile
{
    std::vector<std::pair<std::string, size_t>> dims;
    std::vector<std::pair<std::string, std::string>> attributes;  // global
    std::vector<NcVariable> variables;
    int format = NC_NETCDF4;  // 0 for the classic format

    NcVariable* variable (const std::string& name)
    {
        for (auto& v : variables)
            if (v.name == name)
                return &v;
        return nullptr;
    }
    void remove (const std::string& name)
    {
        for (auto it = variables.begin(); it != variables.end(); ++it)
            if (it->name == name)
            {
                variables.erase (it);
                return;
            }
    }
    void setDim (const std::string& name, size_t length)
    {
        for (auto& d : dims)
            if (d.first == name)
            {
                d.second = length;
                return;
            }
        dims.emplace_back (name, length);
    }
    void setAttribute (const std::string& name, const std::string& value)
    {
        for (auto& a : attributes)
            if (a.first == name)
            {
                a.second = value;
                return;
            }
        attributes.emplace_back (name, value);
    }
    void removeAttribute (const std::string& name)
    {
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            if (it->first == name)
            {
                attributes.erase (it);
                return;
            }
    }
};

/** Writes f as a netCDF-4 (or classic) file; false when the library refuses anything. Variables whose
    values are fewer than their dimensions hold are written only as far as the values go. */
inline bool writeNetCdf (const std::string& path, const NcFile& f)
{
    int nc = -1;
    if (nc_create (path.c_str(), NC_CLOBBER | f.format, &nc) != NC_NOERR)
        return false;
    bool ok = true;
    auto check = [&ok] (int status) { ok = ok && status == NC_NOERR; };
    std::vector<std::pair<std::string, int>> dimIds;
    for (const auto& d : f.dims)
    {
        int id = -1;
        check (nc_def_dim (nc, d.first.c_str(), d.second, &id));
        dimIds.emplace_back (d.first, id);
    }
    auto dimId = [&dimIds] (const std::string& name)
    {
        for (const auto& d : dimIds)
            if (d.first == name)
                return d.second;
        return -1;
    };
    for (const auto& a : f.attributes)
        check (nc_put_att_text (nc, NC_GLOBAL, a.first.c_str(), a.second.size(), a.second.c_str()));
    std::vector<int> varIds;
    for (const auto& v : f.variables)
    {
        std::vector<int> ids;
        for (const auto& d : v.dims)
            ids.push_back (dimId (d));
        int id = -1;
        check (nc_def_var (nc, v.name.c_str(), v.type, (int) ids.size(), ids.data(), &id));
        for (const auto& a : v.attributes)
            check (nc_put_att_text (nc, id, a.first.c_str(), a.second.size(), a.second.c_str()));
        varIds.push_back (id);
    }
    check (nc_enddef (nc));
    for (size_t k = 0; k < f.variables.size() && ok; ++k)
    {
        const auto& v = f.variables[k];
        if (v.values.empty() || v.type == NC_CHAR)
            continue;
        size_t total = 1;
        std::vector<size_t> start (v.dims.size(), 0), count;
        for (const auto& d : v.dims)
            for (const auto& fd : f.dims)
                if (fd.first == d)
                {
                    count.push_back (fd.second);
                    total *= fd.second;
                }
        if (total == v.values.size())
            check (nc_put_vara_double (nc, varIds[k], start.data(), count.data(), v.values.data()));
    }
    check (nc_close (nc));
    return ok;
}

/** Where each convention puts the emitters and samples in Data.IR. */
inline std::vector<std::string> sofaAxes (const std::string& convention)
{
    if (convention == "GeneralFIR-E" || convention == "SingleRoomMIMOSRIR")
        return { "M", "R", "N", "E" };
    if (convention == "MultiSpeakerBRIR")
        return { "M", "R", "E", "N" };
    return { "M", "R", "N" };
}

/** A valid SOFA file of `convention`: Data.IR holds value (m, r, e, n) at measurement m,
    receiver r, emitter e, sample n (all from 0), laid out in the convention's axis order; rate
    48 kHz; delays 0; SourcePosition [M C] spherical with azimuth 10 m, elevation -m, distance
    1.5; ListenerPosition [I C] cartesian (0.5, 0, 1.25). */
inline NcFile makeSofa (const std::string& convention, size_t M, size_t R, size_t E, size_t N,
                        const std::function<double (size_t, size_t, size_t, size_t)>& value)
{
    const auto axes = sofaAxes (convention);
    const bool emitters = axes.size() == 4;
    NcFile f;
    f.dims = { { "I", 1 }, { "C", 3 }, { "M", M }, { "R", R }, { "N", N } };
    f.dims.emplace_back ("E", emitters ? E : 1);
    f.attributes = { { "Conventions", "SOFA" },
                     { "SOFAConventions", convention },
                     { "SOFAConventionsVersion", "1.0" },
                     { "DataType", emitters ? "FIR-E" : "FIR" } };

    NcVariable ir { "Data.IR", axes, {}, {} };
    for (size_t m = 0; m < M; ++m)
        for (size_t r = 0; r < R; ++r)
        {
            if (! emitters)
                for (size_t n = 0; n < N; ++n)
                    ir.values.push_back (value (m, r, 0, n));
            else if (axes[2] == "N")
                for (size_t n = 0; n < N; ++n)
                    for (size_t e = 0; e < E; ++e)
                        ir.values.push_back (value (m, r, e, n));
            else
                for (size_t e = 0; e < E; ++e)
                    for (size_t n = 0; n < N; ++n)
                        ir.values.push_back (value (m, r, e, n));
        }
    f.variables.push_back (ir);
    f.variables.push_back ({ "Data.SamplingRate", { "I" }, { 48000.0 }, { { "Units", "hertz" } } });
    NcVariable delay { "Data.Delay", { "I", "R" }, std::vector<double> (R, 0.0), {} };
    if (emitters)
    {
        delay.dims.push_back ("E");
        delay.values.assign (R * E, 0.0);
    }
    f.variables.push_back (delay);
    NcVariable source { "SourcePosition", { "M", "C" }, {}, { { "Type", "spherical" }, { "Units", "degree, degree, metre" } } };
    for (size_t m = 0; m < M; ++m)
        source.values.insert (source.values.end(), { 10.0 * (double) m, -(double) m, 1.5 });
    f.variables.push_back (source);
    f.variables.push_back ({ "ListenerPosition", { "I", "C" }, { 0.5, 0.0, 1.25 }, { { "Type", "cartesian" }, { "Units", "metre" } } });
    return f;
}
} // namespace PMTest
