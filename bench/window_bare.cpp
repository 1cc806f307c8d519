// The peer of bench/window.sh: the least a WebKitGTK window can do to show a page of the launcher's
// size. It is shown at once and loads a plain page whose top 415 px (the launcher's artwork area) are
// one golden colour, which the probe sees as painted.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 580);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 760, 580);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
        "<!DOCTYPE html><html><body style=\"margin:0;background:#0e0b09\">"
        "<div style=\"height:415px;background:#d0a040\"></div></body></html>",
        nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
