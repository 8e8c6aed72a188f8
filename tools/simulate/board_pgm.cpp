// Draws a new grey board (its code tile with the QR symbol and the fourth pattern, the grey tile on
// its right) upright at a module size, as the detector's tests draw it, into an 8-bit binary PGM for
// the HiSilicon stand-in's scene: the grey tile is 255, the printed modules the ink's share of it,
// the ground between the tiles 0. With "rho0" 0 and "rho1" the board's reflectance, the grey tile
// shows the board's reflectance. Prints the canvas size and the grey tile (x y w h).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "board_image.h"

int main(int argc, char **argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: board_pgm TEXT MODULE OUT.pgm\n"
                    "  TEXT    the board's code, e.g. \"C2301005;1;61,61,60,...\"\n"
                    "  MODULE  the code's module size in pixels (the board's side is about 33 modules)\n"
                    "Writes the board as an 8-bit binary PGM and prints \"canvas W H\" and \"grey X Y W H\".\n");
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "board_pgm: usage: board_pgm TEXT MODULE OUT.pgm (--help)\n");
        return 2;
    }
    char *end = nullptr;
    const double module = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(module >= 2 && module <= 64)) {
        std::fprintf(stderr, "board_pgm: module size %s is not a number from 2 to 64\n", argv[2]);
        return 2;
    }
    boardimg::BoardSpec board;
    board.text = argv[1];
    board.newBoard = true;
    board.module = module;
    boardimg::BoardCanvas canvas;
    try {
        canvas = boardimg::drawBoard(board);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board_pgm: %s\n", e.what());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out << "P5\n" << canvas.value.cols << " " << canvas.value.rows << "\n255\n";
    for (int y = 0; y < canvas.value.rows; ++y)
        for (int x = 0; x < canvas.value.cols; ++x)
            out.put(static_cast<char>(std::lround(255.0 * canvas.value.at<float>(y, x) / board.grey)));
    out.close();
    if (!out) {
        std::fprintf(stderr, "board_pgm: cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("canvas %d %d\n", canvas.value.cols, canvas.value.rows);
    std::printf("grey %.0f %.0f %.0f %.0f\n", canvas.grey.x + 0.5, canvas.grey.y + 0.5, canvas.grey.width,
                canvas.grey.height);
    return 0;
}
