// A peer for the benchmark: the small net/http server a team would write instead of the helper.
// It answers the same two reads the same way, with nothing kept between requests: the status
// walks /proc and stats the roster files on every request, a file request reads the whole file.
//
// Usage: gopeer -addr 127.0.0.1:8081 -dir SNAPSHOT_FOLDER
package main

import (
	"encoding/json"
	"flag"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

const gameExe = "invokers.exe"

var (
	files  = []string{"PlayerHeroesModel.dat", "PlayerAnimasModel.dat", "PlayerModel.dat", "PlayerRelicsModel.dat"}
	roster = files[:2]
	dir    string
)

// gameRunning reads every process's name and the program path it was started with.
func gameRunning() bool {
	entries, err := os.ReadDir("/proc")
	if err != nil {
		return false
	}
	for _, e := range entries {
		pid := e.Name()
		if _, err := strconv.Atoi(pid); err != nil {
			continue
		}
		if comm, err := os.ReadFile("/proc/" + pid + "/comm"); err == nil {
			if strings.EqualFold(strings.TrimSuffix(string(comm), "\n"), gameExe) {
				return true
			}
		}
		if cmdline, err := os.ReadFile("/proc/" + pid + "/cmdline"); err == nil && len(cmdline) > 0 {
			argv0 := string(cmdline)
			if i := strings.IndexByte(argv0, 0); i >= 0 {
				argv0 = argv0[:i]
			}
			if i := strings.LastIndexAny(argv0, `/\`); i >= 0 {
				argv0 = argv0[i+1:]
			}
			if strings.EqualFold(argv0, gameExe) {
				return true
			}
		}
	}
	return false
}

func lastSaved() (time.Time, bool) {
	var newest time.Time
	found := false
	for _, name := range roster {
		if st, err := os.Stat(filepath.Join(dir, name)); err == nil {
			if !found || st.ModTime().After(newest) {
				newest = st.ModTime()
			}
			found = true
		}
	}
	return newest, found
}

func allowed(w http.ResponseWriter, r *http.Request) bool {
	if r.Host != "127.0.0.1:47313" && r.Host != "localhost:47313" {
		http.Error(w, `{"error":"forbidden"}`, http.StatusForbidden)
		return false
	}
	if o := r.Header.Get("Origin"); o != "" {
		if o != "http://localhost:4173" && o != "http://127.0.0.1:4173" {
			http.Error(w, `{"error":"forbidden"}`, http.StatusForbidden)
			return false
		}
		w.Header().Set("Access-Control-Allow-Origin", o)
		w.Header().Set("Access-Control-Expose-Headers", "X-File-Modified")
		w.Header().Set("Vary", "Origin")
	}
	return true
}

func status(w http.ResponseWriter, r *http.Request) {
	if !allowed(w, r) {
		return
	}
	saved, found := lastSaved()
	state := "missing"
	var savedJSON interface{}
	if found {
		savedJSON = saved.UnixMilli()
		state = "processing"
		if time.Since(saved) >= 15*time.Second {
			state = "ready"
		}
	}
	game := "stopped"
	if gameRunning() {
		game = "running"
	}
	body, _ := json.Marshal(map[string]interface{}{
		"app": "Mirel Helper", "version": "bench", "platform": "linux", "path": dir, "found": found,
		"saved": savedJSON, "state": state, "game": game, "launcher": false,
	})
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Cache-Control", "no-store")
	w.Write(body)
}

func file(w http.ResponseWriter, r *http.Request) {
	if !allowed(w, r) {
		return
	}
	name := strings.TrimPrefix(r.URL.Path, "/v1/file/")
	known := false
	for _, f := range files {
		known = known || f == name
	}
	if !known {
		http.Error(w, `{"error":"unknown file"}`, http.StatusNotFound)
		return
	}
	path := filepath.Join(dir, name)
	bytes, err := os.ReadFile(path)
	if err != nil {
		http.Error(w, `{"error":"not found"}`, http.StatusNotFound)
		return
	}
	if st, err := os.Stat(path); err == nil {
		w.Header().Set("X-File-Modified", strconv.FormatInt(st.ModTime().UnixMilli(), 10))
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	w.Header().Set("Cache-Control", "no-store")
	w.Header().Set("Content-Length", strconv.Itoa(len(bytes)))
	w.Write(bytes)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:8081", "listen address")
	flag.StringVar(&dir, "dir", ".", "snapshot folder")
	flag.Parse()
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/status", status)
	mux.HandleFunc("/v1/file/", file)
	log.Fatal(http.ListenAndServe(*addr, mux))
}
