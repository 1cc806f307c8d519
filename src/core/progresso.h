#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cm {

// Phase words of a progress notice.
inline constexpr char k_fase_verificando[] = "verificando";
inline constexpr char k_fase_baixando[] = "baixando";
inline constexpr char k_fase_pronto[] = "pronto";
inline constexpr char k_fase_offline[] = "offline";
inline constexpr char k_fase_erro[] = "erro";
// The game is moving to another folder, with bytes done and in all.
inline constexpr char k_fase_movendo[] = "movendo";
// The player paused the download; the amounts are those of the last "baixando".
inline constexpr char k_fase_pausado[] = "pausado";

// A progress notice, as the page receives it: {"fase", "texto", "feito", "total"}.
struct Progresso {
    std::string Fase;
    std::string Texto;
    std::int64_t Feito = 0;
    std::int64_t Total = 0;
};

// The JSON object of a notice, members in the order fase, texto, feito, total.
std::string to_json(Progresso const& p);

// The progress callback: phase word, text, bytes done, bytes in all. Called synchronously on the
// update's thread; it must return quickly.
using Avisa = std::function<void(std::string const& fase, std::string const& texto, std::int64_t feito, std::int64_t total)>;

}
