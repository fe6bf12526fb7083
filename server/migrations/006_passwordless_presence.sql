-- Characters without a password that were never in the world (a visitor
-- whose first join failed, an earlier release's rows) count as present at
-- the stored running time: they are given back in time like the others
-- instead of never. New ones take their presence when they are made.
UPDATE players SET present_at = (SELECT running_seconds FROM world WHERE id = 1)
WHERE present_at IS NULL AND id IN (SELECT id FROM characters WHERE length(password_hash) = 0);
-- Default characters of the login port that never joined are given back
-- once a later run has started: each start marks those of the runs before
-- it, so that one made a moment ago in this run is not taken from its player.
ALTER TABLE unjoined_default_characters ADD COLUMN earlier_run INTEGER NOT NULL DEFAULT 0;
